// The main thread's event loop: GLib's main loop on the default main
// context, the context a GTK window runs on, so the window and everything
// the application hands to the main thread share one loop. Without a
// display it runs all the same.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs the loop on the calling thread, which becomes the loop's thread,
    // until quit(). Once only.
    void run();
    // Makes run() return after the jobs posted before this call. Any
    // thread; also before run(), which then runs those jobs and returns.
    void quit();

    // Runs `job` on the loop's thread after every job posted before it.
    // Any thread. A job posted after the loop has ended never runs.
    void post(std::function<void()> job);

    // Whether the calling thread is the one running the loop.
    bool on_loop_thread() const;

    // Runs `handler` on the loop's thread each time the process receives
    // `signal` (SIGTERM, SIGINT, SIGHUP, SIGUSR1 or SIGUSR2): the signal's
    // default action no longer applies. False for any other signal.
    bool on_signal(int signal, std::function<void()> handler);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
