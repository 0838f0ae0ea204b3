// Carries the shared precompiled header that every Asio target reuses.
