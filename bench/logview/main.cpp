// The log viewer opening a large day's file of the service at its newest line, against a
// plain read of the same file's bytes, measured side by side (interleaved) in one run with
// the file in the page cache for both. bench_logview [--quick]: the full run uses a 50 MB
// file and 9 rounds, --quick a 5 MB file and 3 rounds. The last line is "ratio: X", the
// open time over the read time.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "panel/frmLogView.h"
#include "platform/codepage/codepage.h"
#include "platform/formats/formats.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A day of a busy service: cycles of sends, now and then a failure, a refusal or an entry
// that spans two lines.
void WriteLog(const std::string& path, std::uint64_t bytes) {
    const std::string ok = kavar::codepage::FromUtf8("ارسال با موفقيت انجام شد");
    const std::string failure = kavar::codepage::FromUtf8(
        "(TSendSmsWS.SendSms) خطا در ارتباط با سرويس دهنده - Timeout was reached");
    const std::string refused = kavar::codepage::FromUtf8("اعتبار کافي نيست");
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    std::uint64_t written = 0;
    for (std::uint64_t n = 0; written < bytes; ++n) {
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", int(n / 3600 % 24), int(n / 60 % 60),
                      int(n % 60));
        const std::string t(time);
        switch (n % 12) {
            case 0:
                chunk += t + " : SMSDataset_High.RecordCount : " + std::to_string(n % 97) + "\r\n";
                break;
            case 5:
                chunk += t + " : " + failure + "\r\n";
                break;
            case 9:
                chunk += t + " : " + refused + "\r\n";
                break;
            case 3:
            case 7:
                chunk += t + " : " + ok + "\r\nSmsId = " + std::to_string(1000000 + n) + "\r\n";
                break;
            default:
                chunk += t + " : ----------------------------------\r\n";
        }
        if (chunk.size() > (1u << 20)) {
            out << chunk;
            written += chunk.size();
            chunk.clear();
        }
    }
    out << chunk;
}

// Reads every byte of the file, as a program that only copies it would.
double PlainRead(const std::string& path, std::vector<char>& buffer) {
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    const double ms = Ms(start);
    if (total == 0) std::exit(1);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::uint64_t size = quick ? (5u << 20) : (50u << 20);
    const int rounds = quick ? 3 : 9;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    char tmpl[] = "/tmp/kavar-bench-logview-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    fs::create_directories(root + "/Log");
    kavar::panel::TfrmLogView view(root);
    view.resize(820, 520);
    view.show();
    QCoreApplication::processEvents();
    const std::string path = view.TodayFile();
    WriteLog(path, size);
    std::printf("file: %.1f MB\n", double(fs::file_size(path)) / (1 << 20));

    std::vector<char> buffer(4u << 20);
    PlainRead(path, buffer);  // into the page cache
    std::vector<double> reads, opens;
    bool atNewest = true;
    for (int i = 0; i < rounds; ++i) {
        reads.push_back(PlainRead(path, buffer));
        auto start = Clock::now();
        view.OpenToday();
        QCoreApplication::processEvents();
        view.lvLog->viewport()->repaint();
        opens.push_back(Ms(start));
        QScrollBar* bar = view.lvLog->verticalScrollBar();
        atNewest = atNewest && bar->value() == bar->maximum();
    }
    const double read = Median(reads), open = Median(opens);
    std::printf("lines: %d, opened at the newest line: %s\n", view.Model()->rowCount(),
                atNewest ? "yes" : "NO");
    // Not part of the ratio: the filters read every line again, on the window's thread.
    auto start = Clock::now();
    view.chkErrorsOnly->setChecked(true);
    const double errors = Ms(start);
    const int errorRows = view.Model()->rowCount();
    start = Clock::now();
    view.edSearch->setText(QStringLiteral("smsid = 1000123"));
    view.ApplyFilter();
    const double search = Ms(start);
    std::printf("errors filter: %.1f ms (%d lines), search: %.1f ms\n", errors, errorRows, search);
    std::printf("plain read: %.1f ms (median of %d)\n", read, rounds);
    std::printf("open at the newest line: %.1f ms (median of %d; target under 1000 ms)\n", open,
                rounds);
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("ratio: %.2f\n", open / read);
    return 0;
}
