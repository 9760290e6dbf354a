#pragma once

#include <exception>
#include <thread>

namespace tsm::test {

// Runs a blocking call (HTTP, credential store) as a pool thread would: the tests' main thread is
// a GUI thread, where such calls are refused. What the call throws is thrown here.
template <class Call>
auto off_gui_thread(Call call)
{
    decltype(call()) result {};
    std::exception_ptr thrown;
    std::thread worker([&] {
        try {
            result = call();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    worker.join();
    if (thrown)
        std::rethrow_exception(thrown);
    return result;
}

} // namespace tsm::test
