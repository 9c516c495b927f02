// SPDX-License-Identifier: GPL-3.0-or-later
// Fixture of the tests of single request rows: a service over a fresh state root and temporary
// folder, requests run through the parser, the log read back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "host/host_text.h"
#include "host/request_parser.h"
#include "signing/velloc_impl.h"
#include "testing/env_guard.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

class RequestRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvtest::MakeTempDir("host-row");
        env_ = std::make_unique<kvtest::EnvGuard>(
            std::initializer_list<const char*>{"TMPDIR", "KELVANE_HOME"});
        setenv("TMPDIR", dir_.c_str(), 1);
        setenv("KELVANE_HOME", (dir_ + "/home").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        log_ = std::make_unique<CLog>("Tarvel");
        service_ = std::make_unique<CVellocImpl>(log_.get());
        log_->m_trace = 1;  // after the service, which sets it from the library's parameter
    }
    void TearDown() override {
        service_.reset();
        log_.reset();
        env_.reset();
        std::filesystem::remove_all(dir_);
    }
    // The answer to {"id":"9","function":function,"params":{params}}.
    std::string Execute(const std::string& function, const std::string& params) {
        const std::string request =
            R"({"id":"9","function":")" + function + R"(","params":{)" + params + "}}";
        CRequestParser parser(Utf8ToAnsi(request.data(), request.size()), log_.get());
        EXPECT_TRUE(parser.IsValid());
        return parser.execute(service_.get());
    }
    std::string LogText() {
        log_->Flush();
        return kvtest::ReadFile(log_->GetFileName());
    }

    std::string dir_;
    std::unique_ptr<kvtest::EnvGuard> env_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> service_;
};
