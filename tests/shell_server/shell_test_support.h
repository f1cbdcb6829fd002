// Shared pieces of the shell server tests: a window that records what reaches
// it, and a process reference of the test's own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/string.h>

#include "intake/shell_server/drop_target_win32.h"

namespace tvss_test {

struct FakeWindow : TVRemoteWindow {
    std::vector<std::vector<std::wstring>> adds;
    std::vector<std::pair<int, std::wstring>> commands;

    bool AddChoosingPage(const wxArrayString& paths) override {
        std::vector<std::wstring> copy;
        for (const wxString& p : paths) copy.push_back(p.ToStdWstring());
        adds.push_back(copy);
        return true;
    }
    void RemoteCommand(int32_t code, const wxString& text) override {
        commands.emplace_back(code, text.ToStdWstring());
    }
    bool Untouched() const { return adds.empty() && commands.empty(); }
};

// Points the process-wide reference at one of the test's own, whose count can
// be checked, and puts the program's back afterwards.
class OwnProcessReference {
public:
    OwnProcessReference() : saved(processReference) { processReference = &own; }
    ~OwnProcessReference() {
        processReference = saved;
        // Balanced tests leave only the reference of "the program".
        EXPECT_EQ(own.Count(), 1);
        // Whatever a failed test left, the destructor must not wait.
        while (own.Count() > 1) own.Release();
    }
    ProcessReference& operator*() { return own; }
    ProcessReference* operator->() { return &own; }

private:
    ProcessReference own;
    ProcessReference* saved;
};

}  // namespace tvss_test
