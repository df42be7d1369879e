// The endpoints' way into the store: holding a StoreAccess holds the store's lock, so every
// database call made through it is serialised. Keep it only for database work: chunk bodies are
// read and written without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

#include "devservice/store.h"
#include "drive-core/sqlite/connection.h"

namespace velto::devservice {

struct Store::State {
  State(sqlite::Connection connection, StoreSettings store_settings, const ServiceClock& clock_in,
        std::filesystem::path dir, bool is_temporary)
      : db(std::move(connection)),
        settings(std::move(store_settings)),
        clock(&clock_in),
        data_dir(dir),
        chunk_dir(dir / "chunks"),
        temporary(is_temporary) {}

  std::mutex mutex;
  sqlite::Connection db;  // guarded by mutex
  StoreSettings settings;
  const ServiceClock* clock;
  std::filesystem::path data_dir;
  std::filesystem::path chunk_dir;
  bool temporary = false;  // the data folder is removed with the store
};

class StoreAccess {
 public:
  explicit StoreAccess(Store& store) : state_(*store.state_), lock_(state_.mutex) {}

  sqlite::Connection& db() { return state_.db; }
  [[nodiscard]] const StoreSettings& settings() const { return state_.settings; }
  [[nodiscard]] std::uint64_t now() const { return state_.clock->now(); }
  [[nodiscard]] const std::filesystem::path& chunk_dir() const { return state_.chunk_dir; }

  // Gives the lock up before chunk bodies are read or written, and takes it back.
  void unlock() { lock_.unlock(); }
  void lock() { lock_.lock(); }

 private:
  Store::State& state_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velto::devservice
