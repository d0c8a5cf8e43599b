#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Runs the real rampkeeper binary from a copy in a temporary directory, so
// its Log.txt, Tree.txt and Settings.txt land there and never in the build
// tree. Every test that runs the program goes through this.
class ProgramRun
{
public:
    ProgramRun()
    {
        binary = dir.filePath("rampkeeper");
        QFile::copy(QStringLiteral(RK_BINARY), binary);
    }

    // A run the test left going (a failed check) must not outlive it: its
    // windows and tray icon would confuse the next test on the display.
    ~ProgramRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    QString FilePath(const QString& name) const { return dir.filePath(name); }

    void WriteFile(const QString& name, const QByteArray& content) const
    {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    QByteArray ReadFile(const QString& name) const
    {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QByteArray Log() const { return ReadFile("Log.txt"); }

    // Starts the program; X display env comes from the caller's environment
    // unless overridden. Each run has a runtime folder of its own (where the
    // program notices another copy on its display) unless the caller gives
    // XDG_RUNTIME_DIR.
    void Start(const QStringList& arguments, const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // The update check never leaves the machine: a closed local port
        // unless the test serves the update file itself.
        env.insert("RAMPKEEPER_UPDATE_URL", "http://127.0.0.1:9/U.txt");
        // Each run is a keeper of its own: runs in parallel on one display
        // must not take each other for a second copy.
        env.insert("XDG_RUNTIME_DIR", dir.path());
        for (const QString& key : extra.keys())
            env.insert(key, extra.value(key));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(captureErrors ? QProcess::ForwardedOutputChannel : QProcess::ForwardedChannels);
        if (launcher.isEmpty())
            process.start(binary, arguments);
        else
            process.start(launcher.first(), launcher.mid(1) + QStringList { binary } + arguments);
        QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
    }

    // Waits until the log holds text (the program is past start-up).
    bool WaitForLog(const QByteArray& text, int timeoutMs = 10000) const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (Log().contains(text))
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    // Waits until the program wrote text to stderr (captureErrors set).
    bool WaitForError(const QByteArray& text, int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            errors += process.readAllStandardError();
            if (errors.contains(text))
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    bool WaitForExit(int timeoutMs = 15000) { return process.waitForFinished(timeoutMs); }
    void Signal(int signal) { ::kill(static_cast<pid_t>(process.processId()), signal); }

    QTemporaryDir dir;
    QString binary;
    // A command that runs the binary (e.g. as another user); empty: run it directly.
    QStringList launcher;
    QProcess process;
    bool captureErrors = false; // keep stderr for WaitForError instead of passing it on
    QByteArray errors;
};
