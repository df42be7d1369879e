// The development service as a process of its own (one API instance, its store in `data`), with
// one account signed in: what benchmarks measure the client against.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/support/processes.h"
#include "drive-core/drive/drive.h"

namespace velto::bench {

class BenchService {
 public:
  BenchService(const std::filesystem::path& data, std::string_view user, std::string_view password);
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;
  ~BenchService();  // the drive first, then the service (SIGTERM)

  // Why the service or the sign-in failed; none when `drive()` is ready.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] const std::shared_ptr<drive::Drive>& drive() const { return drive_; }
  // The master endpoint's base address.
  [[nodiscard]] const std::string& master_url() const { return master_; }
  [[nodiscard]] pid_t pid() const { return child_.pid; }

 private:
  Child child_;
  std::string master_;
  std::shared_ptr<drive::Drive> drive_;
  std::optional<std::string> failure_;
};

}  // namespace velto::bench
