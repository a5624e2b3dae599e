// The Boost.Asio headers the runtime and its users build on, gathered in one place so that they
// can be compiled once as a precompiled header. Include this instead of individual Asio headers.
// Declarations only; no state.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ovrin::rt {
namespace asio = boost::asio;
}  // namespace ovrin::rt
