// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/harness/test_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Declared here for posix_spawnp, which hands the current environment to Xvfb.
extern char** environ;

namespace kvtest::display {

Xvfb::Xvfb() {
    int fds[2];
    if (pipe(fds) != 0)
        return;
    // Xvfb writes its chosen display number and a newline to this descriptor. Its stdout and
    // stderr go to /dev/null.
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                          "800x600x24", "-nolisten",  "tcp",      nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that, if Xvfb exits before writing, read sees end of file
    // instead of blocking.
    close(fds[1]);
    std::string number;
    char c;
    // Reads one byte at a time up to the newline; a failed spawn skips the read entirely.
    while (m_pid && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    // Without a number the server is not used and DISPLAY is left unchanged.
    if (!m_pid || number.empty())
        return;
    m_display = ":" + number;
    // Set for the whole process, so XOpenDisplay(nullptr) in BrowserWindow and in the plug-in
    // reaches this server.
    setenv("DISPLAY", m_display.c_str(), 1);
    // Browsers keep an X error handler of their own (the library's default one ends the
    // process); the plug-in's UI library relies on it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

Xvfb::~Xvfb() {
    // SIGTERM followed by waitpid reaps the server, so no zombie outlives the test program.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

BrowserWindow::BrowserWindow(int width, int height) {
    // A loaded machine's server may refuse a connection for a moment: ask again a while.
    for (int attempt = 0; attempt < 50 && !m_display; ++attempt) {
        // Sleeps only between attempts, so 50 attempts wait at most 49 × 100 ms, about 4.9 s. On
        // failure the window stays 0 and the destructor does nothing.
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_display = XOpenDisplay(nullptr);
    }
    if (!m_display)
        return;
    m_window =
        XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0);
    XMapWindow(m_display, m_window);
    // XSync makes the server create and map the window before its id reaches the plug-in's own
    // connection.
    XSync(m_display, False);
}

BrowserWindow::~BrowserWindow() {
    if (!m_display)
        return;
    if (m_window)
        XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

void BrowserWindow::Resize(int width, int height) {
    XResizeWindow(m_display, m_window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // The same sync here lets the plug-in see the new size.
    XSync(m_display, False);
}

void BrowserWindow::Destroy() {
    XDestroyWindow(m_display, m_window);
    XSync(m_display, False);
    // Zeroed so the destructor does not destroy the window a second time.
    m_window = 0;
}

unsigned BrowserWindow::Children() const {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    // Counts only direct children; XQueryTree's list is freed with XFree.
    if (!XQueryTree(m_display, m_window, &root, &parent, &children, &count))
        return 0;
    if (children)
        XFree(children);
    return count;
}

void BrowserWindow::ChildSize(int& width, int& height) const {
    width = height = 0;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, m_window, &root, &parent, &children, &count) || !count)
        return;
    XWindowAttributes attributes{};
    // XQueryTree lists children bottom-most first, so this is the lowest child in stacking order.
    XGetWindowAttributes(m_display, children[0], &attributes);
    width = attributes.width;
    height = attributes.height;
    XFree(children);
}

}  // namespace kvtest::display
