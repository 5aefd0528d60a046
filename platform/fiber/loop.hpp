// Starting fibers on an Asio event loop.
//
// A fiber runs on the thread that runs its io_context, always that one, and
// is resumed through it: what it waits for (fiber::Wait) is registered with
// the loop, and the loop resumes it when that comes.
//
//   asio::io_context ioc;
//   fiber::Spawn(ioc, [] { handle(request); });   // waits suspend only this fiber
//   ioc.run();
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>

namespace platform::fiber {

// Starts `fn` as a fiber on `ioc`: at once when called on the loop's own
// thread outside a fiber, else through the loop's queue. An exception
// escaping `fn` is dropped; catch what you need inside.
void Spawn(boost::asio::io_context& ioc, std::move_only_function<void()> fn);

}  // namespace platform::fiber
