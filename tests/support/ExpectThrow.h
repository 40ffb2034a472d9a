// ExpectThrowMessage<E>(call, "text"): a test's check that a call fails with one error class and
// one message text, in place of a hand-written try/FAIL/catch; ExpectThrowAs<E>(call, inspect)
// where the text is not the point (a socket error's number, a text that names a temporary path).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvalo::test {

namespace detail {
template <class E>
std::string MessageOf(const E& error) {
    if constexpr (requires { error.Message(); }) {
        return std::string(error.Message());
    } else {
        return error.what();
    }
}
}  // namespace detail

// Runs `call` and adds a failure, at the caller's line (file and line default to the call site;
// std::source_location is not available to clang 14 with GCC 12's library), unless it throws E (or
// a class derived from it) whose message (Message(), else what()) is exactly `message`; an error of
// another class escapes to the test, which reports it. Then `inspect`, if given, checks more of the
// caught error. Returns whether the error and its text were as expected.
template <class E, class Call>
bool ExpectThrowMessage(Call&& call, std::string_view message,
                        const std::function<void(const E&)>& inspect = nullptr,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    try {
        std::invoke(std::forward<Call>(call));
    } catch (const E& error) {
        const std::string got = detail::MessageOf(error);
        if (got != message) {
            ADD_FAILURE_AT(file, line)
                << "the error's message is\n  " << testing::PrintToString(got) << "\ninstead of\n  "
                << testing::PrintToString(std::string(message));
            return false;
        }
        if (inspect) inspect(error);
        return true;
    }
    ADD_FAILURE_AT(file, line) << "no error thrown; expected one with the message "
                               << testing::PrintToString(std::string(message));
    return false;
}

// Runs `call` and adds a failure, at the caller's line, unless it throws E (or a class derived
// from it); an error of another class escapes to the test. Then `inspect`, if given, checks the
// caught error. Returns whether E was thrown.
template <class E, class Call>
bool ExpectThrowAs(Call&& call, const std::function<void(const E&)>& inspect = nullptr,
                   const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    try {
        std::invoke(std::forward<Call>(call));
    } catch (const E& error) {
        if (inspect) inspect(error);
        return true;
    }
    ADD_FAILURE_AT(file, line) << "no error thrown; expected one of the class asked for";
    return false;
}

}  // namespace korvalo::test
