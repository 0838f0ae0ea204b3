// The transfer error a failed request of the segmented engine reports: the
// shared mapping of download_http.
#pragma once

#include "download_http/request_error.hpp"
