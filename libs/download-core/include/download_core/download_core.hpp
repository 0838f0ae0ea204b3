// Everything of the download rules.
#pragma once

#include "download_core/ids.hpp"
#include "download_core/sha256.hpp"
#include "download_core/errors.hpp"
#include "download_core/status.hpp"
#include "download_core/source_url.hpp"
#include "download_core/validators.hpp"
#include "download_core/plan.hpp"
#include "download_core/retry.hpp"
#include "download_core/record.hpp"
#include "download_core/rename_mask.hpp"
