// The real control panel on the offscreen platform with a temporary program folder, for
// the tests of the tools menu's windows: they are opened through the menu and driven by
// object name.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTest>
#include <memory>
#include <string>

#include "outbox/OutboxTestSupport.h"
#include "panel/Dialogs.h"
#include "panel/uMain.h"

namespace kavar::test {

// One application for the whole test program.
class QtOnlyEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<panel::TKavarApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "tools_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<panel::TKavarApplication> app_;
};

class ToolWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KAVAR_SCM_ROOT", scmRoot.Path().c_str(), 1);
        program = dir.File("KavarSMS");
        panel::SetMessageBoxHandler([this](const panel::TMessageBoxRequest& r) {
            boxes.push_back(r.Text.toStdString());
            return panel::mbOK;
        });
    }
    void TearDown() override {
        w.reset();
        panel::SetMessageBoxHandler({});
        unsetenv("KAVAR_SCM_ROOT");
    }

    // Settings that point at the embedded database DBName in the program folder.
    void WriteSettings(const std::string& dbName = "Kavar_SMS") {
        TAppSetting s;
        s.SQL_ServerName = "sqlite:";
        s.SQL_DBName = dbName;
        s.TimerDelay = 60;
        TSMSUtil::SaveSetting(program, s);
    }
    panel::TfrmMain& OpenMain() {
        w = std::make_unique<panel::TfrmMain>(QString::fromStdString(program));
        w->show();
        return *w;
    }
    // Opens a tools menu item and returns its window, found by object name.
    template <class T>
    T* OpenTool(const char* item, const char* window) {
        if (!w) OpenMain();
        w->findChild<QAction*>(QString::fromLatin1(item))->trigger();
        T* found = w->findChild<T*>(QString::fromLatin1(window));
        EXPECT_NE(found, nullptr) << window;
        EXPECT_TRUE(found && found->isVisible());
        return found;
    }
    template <class T>
    static T* Find(QWidget* parent, const char* name) {
        T* found = parent->findChild<T*>(QString::fromLatin1(name));
        if (!found) ADD_FAILURE() << "no control " << name;
        return found;
    }

    TempDir dir;
    TempDir scmRoot;
    std::string program;
    std::vector<std::string> boxes;
    std::unique_ptr<panel::TfrmMain> w;
};

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

}  // namespace kavar::test
