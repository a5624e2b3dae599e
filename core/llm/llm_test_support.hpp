// Waiting on client tasks in tests: each wait has a deadline, so a client that hangs fails
// the test instead of stalling it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/records/error.hpp"
#include "core/records/llm_response.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code::llm_test {

// The task's value; a task still running at `deadline` ends the test binary.
template <class T>
T within(std::chrono::seconds deadline, rt::Task<T> task) {
  auto r = rt::block_on(rt::timeout(deadline, std::move(task)));
  if (!r || !*r) {
    ADD_FAILURE() << (r ? "deadline passed" : "the runtime refused the wait");
    std::abort();
  }
  return std::move(**r);
}

// The value of a call that must succeed.
template <class T>
T succeeded(std::chrono::seconds deadline, rt::Task<Result<T, GeneralError>> task) {
  Result<T, GeneralError> r = within(deadline, std::move(task));
  EXPECT_TRUE(r) << r.error().long_form();
  return std::move(r).value();
}

// Every item until the channel closes.
inline std::vector<StreamEvent> drain(std::chrono::seconds deadline,
                                      rt::mpsc::Receiver<StreamEvent> rx) {
  auto all = [](rt::mpsc::Receiver<StreamEvent> rx) -> rt::Task<std::vector<StreamEvent>> {
    std::vector<StreamEvent> out;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return out;
      out.push_back(std::move(*item));
    }
  };
  return within(deadline, all(std::move(rx)));
}

// A stream that a processor cut at its size limit: some text or none, never Done, and the one
// error line `error` logged.
inline void expect_cut_stream(const std::vector<StreamEvent>& out, bool some_text,
                              const log::CaptureSink& logs, std::string_view error) {
  EXPECT_EQ(!out.empty(), some_text);
  for (const StreamEvent& e : out) EXPECT_FALSE(std::holds_alternative<StreamEvent::Done>(e));
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, error);
}

}  // namespace ovrin::code::llm_test
