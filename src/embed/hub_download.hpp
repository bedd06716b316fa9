#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel::embed {

// Downloads `url` to `dest` over HTTP: redirects followed, TLS verified.
// The body goes to a temporary file beside `dest` ("{name}.partial.{pid}.*"),
// which is renamed to `dest` only when the transfer ended with status 200 and
// its size and SHA-256 match what the server reported (X-Linked-Size, else
// Content-Length; X-Linked-Etag, else ETag, when it is a SHA-256 digest).
// On any failure the temporary file is removed, so `dest` appears complete or
// not at all. Files of 1 MiB and more show their progress on stderr, labelled
// `label`. Creates the parent directories of `dest`.
// Throws Error "download {url}" with the cause.
void download_file(const std::string& url, const std::filesystem::path& dest, std::string_view label);

}  // namespace quarnel::embed
