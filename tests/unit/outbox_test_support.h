// A fresh outbox file in a directory of its own for each test, and helpers
// that read the file and drive a drain.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "serverDB/outboxStore.h"

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeScratchDir("outbox-test");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/outbox";
    }
    void TearDown() override { removeScratchDir(dir_); }

    std::string file() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeFile(const std::string& text) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    static std::vector<std::string> datas(const Outbox& box) {
        std::vector<std::string> out;
        for (const OutboxRecord& r : box.records()) out.push_back(r.data);
        return out;
    }
    // Sends through a list of verdicts; records what was offered.
    std::function<bool(const OutboxRecord&)> sender(std::vector<bool> verdicts) {
        return [this, verdicts, i = size_t{0}](const OutboxRecord& r) mutable {
            offered_.push_back(r.data);
            return i < verdicts.size() ? verdicts[i++] : true;
        };
    }

    std::string dir_, path_;
    std::vector<std::string> offered_;
};
