#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quelm::platform {
namespace {

TEST(Threads, RunsOnANamedThreadWithTheRequestedStackAndJoinsIt) {
  std::size_t stack_size = 0;
  std::string name;
  bool main = true;
  auto ran = run_on_new_thread("build-context", 8 * 1024 * 1024, [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ::pthread_attr_getstacksize(&attributes, &stack_size);
    ::pthread_attr_destroy(&attributes);
    name = current_thread_name();
    main = is_main_thread();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(stack_size, 8u * 1024 * 1024);
  EXPECT_EQ(name, "build-context");
  EXPECT_FALSE(main);
}

TEST(Threads, TheFirstThreadIsCalledMain) {
  EXPECT_TRUE(is_main_thread());
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(Threads, AnImpossibleStackIsTheSystemsError) {
  auto ran = run_on_new_thread("too-small", 1, [] {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().find("(os error 22)"), std::string::npos) << ran.error();
}

TEST(Threads, ADetachedThreadRunsWithoutAName) {
  std::atomic<bool> done = false;
  std::string name;
  ASSERT_TRUE(spawn_detached_thread([&] {
    name = current_thread_name();
    done = true;
  }));
  for (int i = 0; i < 1000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  // An unnamed thread carries the name the system gives new threads: the program's own.
  EXPECT_EQ(name, "quelm_platform_");
}

}  // namespace
}  // namespace quelm::platform
