// The service's figures beside its indicator on the settings page, read from the status
// file of the program folder, with the real window offscreen.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QLabel>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ToolWindowFixture.h"
#include "shared/ServiceStatus.h"

extern char** environ;

namespace kavar::test {
namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtOnlyEnvironment);

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceStatusView : public ToolWindow {
  protected:
    void TearDown() override {
        StopFakeService();
        ToolWindow::TearDown();
    }
    // A process that runs under the service's program name, as a running Velmo would.
    void StartFakeService() {
        const std::string exe = dir.File("Velmo");
        std::filesystem::copy_file("/bin/sleep", exe);
        std::string a0 = exe, a1 = "60";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        // The parent may run on before the new program's arguments are in place.
        const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
        for (int i = 0; i < 1000 && ReadAll(cmdline).rfind(exe, 0) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void StopFakeService() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    void Write(const status::TServiceStatus& s) {
        status::WriteStatusFile(status::StatusFileName(dir.Path()), status::FormatStatus(s));
    }
    QLabel* Label() { return Find<QLabel>(w.get(), "lblSvcStatus"); }
    std::string Text() {
        w->ShowServiceStatus();
        return S(Label()->text());
    }

    pid_t pid_ = 0;
};

TEST_F(ServiceStatusView, TheFiguresOfARunningServiceAndWhatIsWrongShowBesideTheIndicator) {
    WriteSettings();
    OpenMain();
    EXPECT_EQ(Text(), "گزارش وضعیت سرویس در دسترس نیست");
    EXPECT_NE(S(Label()->toolTip()).find("There is no status file"), std::string::npos);

    StartFakeService();
    status::TServiceStatus s;
    s.State = "running";
    s.Pid = pid_;
    s.Updated = s.Started = static_cast<std::int64_t>(std::time(nullptr));
    s.Day = status::LocalDay(s.Updated);
    s.SentToday = 12;
    s.RefusedToday = 1;
    s.InvalidToday = 2;
    s.Pending = 3;
    s.InDoubt = s.Stranded = 0;
    Write(s);
    EXPECT_EQ(Text(), "امروز: ارسال 12، رد 1، نامعتبر 2، در صف 3");
    EXPECT_NE(S(Label()->toolTip()).find("state: running"), std::string::npos);
    EXPECT_TRUE(Label()->styleSheet().isEmpty());

    // What the operator must look at is marked; the tooltip says what it is.
    s.Idle = {"TimerDelay is 0: a timer of 0 or less never ticks, nothing is sent"};
    Write(s);
    EXPECT_EQ(Text().rfind("\u26A0 امروز: ارسال 12", 0), 0u) << Text();
    EXPECT_NE(S(Label()->toolTip()).find("idle: TimerDelay is 0"), std::string::npos);

    // The process is gone without writing "stopped": killed, or crashed for good.
    StopFakeService();
    EXPECT_EQ(Text(), "\u26A0 سرویس در حال اجرا نیست");
    EXPECT_NE(S(Label()->toolTip()).find("not running"), std::string::npos);

    // The fixed window keeps room for it: inside the page, over no other control.
    QWidget* page = Label()->parentWidget();
    EXPECT_TRUE(page->rect().contains(Label()->geometry()));
    for (QWidget* other : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (other == Label() || !other->isVisible()) continue;
        EXPECT_FALSE(other->geometry().intersects(Label()->geometry())) << S(other->objectName());
    }
}

}  // namespace
}  // namespace kavar::test
