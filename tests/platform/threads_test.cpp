/*
 * Runs bodies on new POSIX threads and checks from inside them the stack size, the name and
 * whether they count as the main thread. A joined body hands its findings back through the test's
 * locals, while the detached one uses a promise, since nothing joins it.
 */
#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace quelm::platform {
namespace {

TEST(Threads, RunsOnANamedThreadWithTheRequestedStackAndJoinsIt) {
  std::size_t stack_size = 0;
  std::string name;
  bool main = true;
  auto ran = run_on_new_thread("build-context", 8 * 1024 * 1024, [&] {
    pthread_attr_t attributes;
    // A failed assertion leaves just the lambda, not the test. The stack size then stays 0 and the
    // check after the join fails too.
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
  // One byte is less than the system accepts for a stack, so the refusal must come back as an
  // error value.
  auto ran = run_on_new_thread("too-small", 1, [] {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().find("(os error 22)"), std::string::npos) << ran.error();
}

TEST(Threads, ADetachedThreadRunsWithoutAName) {
  // The name the system gives any new thread, whatever the program's binary is called.
  std::string plain;
  std::thread([&plain] { plain = current_thread_name(); }).join();

  // Shared, so that a thread that outlives a failed wait still has its promise.
  auto named = std::make_shared<std::promise<std::string>>();
  auto name = named->get_future();
  ASSERT_TRUE(spawn_detached_thread([named] { named->set_value(current_thread_name()); }));
  // The time limit comes first because get() alone would block forever if the thread did not run.
  ASSERT_EQ(name.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(name.get(), plain);
  EXPECT_NE(plain, "main");
}

}  // namespace
}  // namespace quelm::platform
