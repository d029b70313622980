#include "shell/runtime.hpp"

#include <algorithm>
#include <thread>

namespace quelm::shell {

boost::asio::thread_pool& shared_runtime() {
  // Never destroyed: the process ends without unwinding while tasks may still run on it.
  static auto* const runtime =
      new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace quelm::shell
