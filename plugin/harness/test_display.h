// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a private Xvfb for tests that need a real X11 window (started with -displayfd,
// so it takes a free display number), and browser-side windows on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace kvtest::display {

class Xvfb {
public:
    // Leaves DISPLAY alone and reports !Running() when Xvfb is missing or fails to start.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Running() const { return !m_display.empty(); }

private:
    pid_t m_pid = 0;
    std::string m_display;
};

// A private X server for a whole test program, so that no test reaches a display of someone
// else's (the UI library falls back to ":0.0" when DISPLAY is unset).
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_xvfb = std::make_unique<Xvfb>(); }
    void TearDown() override { m_xvfb.reset(); }

private:
    std::unique_ptr<Xvfb> m_xvfb;
};

// A top-level window of the "browser", on the browser's own connection.
class BrowserWindow {
public:
    BrowserWindow(int width, int height);
    ~BrowserWindow();
    BrowserWindow(const BrowserWindow&) = delete;
    BrowserWindow& operator=(const BrowserWindow&) = delete;

    Window Id() const { return m_window; }
    void Resize(int width, int height);
    void Destroy();
    // The children the plug-in placed in this window.
    unsigned Children() const;
    // Size of the first child, or 0 x 0.
    void ChildSize(int& width, int& height) const;

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

}  // namespace kvtest::display
