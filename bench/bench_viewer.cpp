// The file viewer on large text, timed through the whole dialog as the vault browser uses it:
//   zelvora-bench-viewer [<size in MB>...]      (default: 20 100)
// For each size, a log of that many megabytes (10^6 bytes) is opened in the viewer, shown and
// painted, scrolled to its end, closed with the Close button (which overwrites the text) and
// destroyed; each step's wall-clock time is printed, with the process's peak resident size and
// the system load. Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "ViewerFixtures.h"
#include "ui/FileViewerDialog.h"
#include "ui/PlainTextView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QStringList>
#include <cstdio>
#include <sys/resource.h>

namespace {

double elapsedMs(const QElapsedTimer& clock) {
    return double(clock.nsecsElapsed()) / 1e6;
}

long peakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

QByteArray loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("?");
}

void settle() {
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

int run(qint64 megabytes) {
    const QByteArray log = korvex::test::logText(megabytes * 1000 * 1000);

    QElapsedTimer clock;
    clock.start();
    auto* dialog = new FileViewerDialog(log, QStringLiteral("server.log"));
    const double built = elapsedMs(clock);
    auto* view = dialog->findChild<korvex::ui::PlainTextView*>();
    if (view == nullptr) {
        std::fprintf(stderr, "zelvora-bench-viewer: the text view was not built\n");
        return 1;
    }

    clock.restart();
    dialog->show();
    settle();
    dialog->repaint();
    const double shown = elapsedMs(clock);

    clock.restart();
    QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
    QApplication::sendEvent(view, &end);
    view->viewport()->repaint();
    const double scrolled = elapsedMs(clock);

    clock.restart();
    dialog->findChild<QPushButton*>(QStringLiteral("fileViewerCloseButton"))->click();
    settle();
    const double closed = elapsedMs(clock);

    clock.restart();
    delete dialog;
    const double destroyed = elapsedMs(clock);

    std::printf("%4lld MB, %8lld lines: open %8.1f ms (build %8.1f, show %6.1f), end %6.1f ms, "
                "close %6.1f ms, destroy %6.1f ms; peak RSS %ld MiB; loadavg %s\n",
                megabytes, log.count('\n'), built + shown, built, shown, scrolled, closed,
                destroyed, peakResidentMiB(), loadAverage().constData());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QList<qint64> sizes;
    for (const QString& argument : QApplication::arguments().mid(1)) {
        bool ok = false;
        const qint64 size = argument.toLongLong(&ok);
        if (!ok || size <= 0) {
            std::fprintf(stderr, "usage: zelvora-bench-viewer [<size in MB>...]\n");
            return 2;
        }
        sizes.append(size);
    }
    if (sizes.isEmpty())
        sizes = {20, 100};

    {
        // Fonts, style and plugins are loaded once, outside the figures.
        FileViewerDialog warmUp(QByteArray("warm"), QStringLiteral("warm.txt"));
        warmUp.show();
        settle();
    }
    for (qint64 size : sizes) {
        if (run(size) != 0)
            return 1;
    }
    return 0;
}
