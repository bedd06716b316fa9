#include "remote/resolve.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "remote/fetch.hpp"
#include "remote/location.hpp"
#include "util/error.hpp"

namespace quarnel::remote {

std::filesystem::path resolve_db(std::string_view db) {
  DbLocation location = parse_db_location(db);
  if (const Local* local = std::get_if<Local>(&location)) return std::filesystem::path(local->path);
  return fetch_remote_db(std::get<CloudStorage>(location));
}

std::filesystem::path resolve_db_blocking(std::string_view db) {
  DbLocation location = parse_db_location(db);
  if (const Local* local = std::get_if<Local>(&location)) return std::filesystem::path(local->path);

  std::optional<std::filesystem::path> result;
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        result = resolve_db(db);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    throw Error("start the background thread for the Cloud Storage download", Error(e.what()));
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return *result;
}

}  // namespace quarnel::remote
