#pragma once

#include <boost/asio/thread_pool.hpp>

namespace quelm::shell {

// The shell's shared asynchronous runtime: a multi-threaded pool that also runs Asio sockets and
// timers. Created by the first call, from any thread; it lives until the process ends. Spawn
// detached work with boost::asio::post or boost::asio::co_spawn(..., boost::asio::detached).
boost::asio::thread_pool& shared_runtime();

}  // namespace quelm::shell
