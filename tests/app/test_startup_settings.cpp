/*
 * Checks how viewer settings come from KEY=value text, step by step: splitting one line, applying
 * a key or a start option to a settings struct, choosing the file and reading it whole. The line
 * tests feed text in order into a struct holding its defaults, so an expected value shows either
 * what a line changed or that it changed nothing. The file tests build what they read in a
 * temporary directory; those for the view servers need a bin directory beside Ini, because the
 * path is found from the application directory. One test replaces Qt's process-wide message
 * handler to count warnings and has to restore it.
 */
#include "app/SStartupSettings.h"
#include "app/SViewServerSettings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QSize>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Applies the lines in order to one fresh struct, so a case can show a later line overriding an
// earlier one, and no case inherits values from another.
SStartupSettings parse(const QStringList& lines)
{
    SStartupSettings s;
    for (const QString& line : lines)
        applyStartupLine(s, line);
    return s;
}

// A failed ASSERT leaves only this helper, not the test that called it. The QFile is closed when
// it goes out of scope, so the bytes are on file before the caller reads them back.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

// Other tests lean on these numbers: the ignored-keys case, for instance, recognises an untouched
// struct by port 7021 and view 0.
TEST(StartupSettings, Defaults)
{
    const SStartupSettings s;
    EXPECT_EQ(s.type, "Generic-4G");
    EXPECT_EQ(s.port2D, 7021);
    EXPECT_EQ(s.port3D, 7031);
    EXPECT_EQ(s.indicationPort, 7011);
    EXPECT_EQ(s.view, 0);
    EXPECT_EQ(s.windowWidth, 800);
    EXPECT_EQ(s.windowHeight, 600);
    EXPECT_FALSE(s.stereo || s.interactive || s.controllerMode || s.record);
}

// The value ends at a second '=', so "a.ini=b" gives "a.ini", and runs of blanks or tabs inside it
// shrink to one space. The key keeps its case here ("view"); matching without regard to case
// happens later, when the line is applied. A line with no '=' is all key with an empty value.
TEST(StartupSettings, LineSplitting)
{
    struct Case
    {
        const char* line;
        const char* key;
        const char* value;
    } cases[] = {
        {"TYPE=abc", "TYPE", "abc"},
        {"  view   =  map3d  ", "view", "map3d"},
        {"EXTRA=a.ini=b", "EXTRA", "a.ini"},
        {"EXTRA=two  words\there", "EXTRA", "two words here"},
        {"NOVALUE", "NOVALUE", ""},
        {"", "", ""},
        {"=x", "", "x"},
    };
    for (const Case& c : cases) {
        const SConfigLine l = splitConfigLine(QString::fromUtf8(c.line));
        EXPECT_EQ(l.key, QString::fromUtf8(c.key)) << c.line;
        EXPECT_EQ(l.value, QString::fromUtf8(c.value)) << c.line;
    }
}

// Ports keep their low 16 bits only if the text converts: 65537 becomes 1, while 99999999999 fails
// to convert and gives 0, not its low bits 59391. Likewise -5 gives 0 and not 65531. A bad port
// therefore overwrites the default 7031, whereas an unknown VIEW name leaves the earlier view in
// place.
TEST(StartupSettings, KeysAndValues)
{
    struct Case
    {
        QStringList lines;
        std::function<bool(const SStartupSettings&)> check;
        const char* what;
    } cases[] = {
        {{"VIEW=MAP2D"}, [](auto& s) { return s.view == 1; }, "MAP2D"},
        {{"  view = map3d "}, [](auto& s) { return s.view == 2; }, "lower case map3d"},
        {{"VIEW=MODEL3DOUBLE"}, [](auto& s) { return s.view == 8; }, "MODEL3DOUBLE"},
        {{"VIEW=MAP2D", "VIEW=nonsense"}, [](auto& s) { return s.view == 1; }, "unknown name keeps view"},
        {{"VIEW=MAP2D", "VIEW=MAP3D"}, [](auto& s) { return s.view == 2; }, "later lines win"},
        {{"INPORTMAP2D=7100"}, [](auto& s) { return s.port2D == 7100; }, "port"},
        {{"INPORTMAP3D=65537"}, [](auto& s) { return s.port3D == 1; }, "port keeps low 16 bits"},
        {{"INPORTMAP3D=abc"}, [](auto& s) { return s.port3D == 0; }, "non-number reads 0"},
        {{"INPORTMAP3D=-5"}, [](auto& s) { return s.port3D == 0; }, "negative reads 0"},
        {{"INPORTMAP3D=99999999999"}, [](auto& s) { return s.port3D == 0; }, "out of range reads 0"},
        {{"INPORTINDICATION2D=1234"}, [](auto& s) { return s.indicationPort == 1234; }, "indication port"},
        {{"STEREO=1"}, [](auto& s) { return s.stereo; }, "stereo 1"},
        {{"STEREO=2"}, [](auto& s) { return !s.stereo; }, "stereo 2"},
        {{"STEREO=1", "STEREO=0"}, [](auto& s) { return !s.stereo; }, "stereo later line"},
        {{"EXTRA=my.ini=other"}, [](auto& s) { return s.extra == "my.ini"; }, "extra with second ="},
        {{"type=Custom"}, [](auto& s) { return s.type == "Custom"; }, "keys compared upper-cased"},
        {{"INDICATOR2D=3"}, [](auto& s) { return s.indicator2D == 3; }, "indicator2D"},
        {{"INDICATOR3D=x"}, [](auto& s) { return s.indicator3D == "x"; }, "indicator3D"},
        {{"HARDWAREHOST=box"}, [](auto& s) { return s.hardwareHost == "box"; }, "hardware host"},
        {{"INPORTRADAR=5", "UNKNOWN=7"}, [](auto& s) { return s.port2D == 7021 && s.view == 0; }, "ignored keys"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.check(parse(c.lines))) << c.what;
}

// Options are read left to right, and one that takes a value consumes the next item whatever it
// looks like: in "-ROT 5.5 -I" the -I is seen, in "-ROT -I" it is swallowed. A missing value
// counts as 0 and does not keep the default, so "-WH 640" gives height 0, not 600. Unknown and
// empty items are skipped.
TEST(StartupSettings, StartOptions)
{
    struct Case
    {
        const char* arg;
        std::function<bool(const SStartupSettings&)> check;
    } cases[] = {
        {"-XY 10 20", [](auto& s) { return s.windowX == 10 && s.windowY == 20; }},
        {"-wh 1024 768", [](auto& s) { return s.windowWidth == 1024 && s.windowHeight == 768; }},
        {"-ROT 5.5 -I", [](auto& s) { return s.interactive; }},
        {"-ROT -I", [](auto& s) { return !s.interactive; }}, // "-I" consumed as the value of -ROT
        {"-F -TOP", [](auto& s) { return s.fullScreen && s.stayOnTop; }},
        {"-S -TOP", [](auto& s) { return s.splash && s.stayOnTop && !s.fullScreen; }},
        {"-cur", [](auto& s) { return s.hideCursor; }},
        {"-M -REC", [](auto& s) { return s.controllerMode && s.record; }},
        {"-CAM 3 -TV 1 -J 2 -NET -NAV -SX 1 -SY 2 -I", [](auto& s) { return s.interactive; }},
        {"-I  -M", [](auto& s) { return s.interactive && s.controllerMode; }},            // empty item between
        {"-WH 640", [](auto& s) { return s.windowWidth == 640 && s.windowHeight == 0; }}, // missing value is 0
        {"-XY", [](auto& s) { return s.windowX == 0 && s.windowY == 0; }},
        {"bogus -I", [](auto& s) { return s.interactive; }},
    };
    for (const Case& c : cases) {
        // A new struct for each case, since options would otherwise add up from one case to the
        // next.
        SStartupSettings s;
        applyStartOptions(s, QString::fromUtf8(c.arg));
        EXPECT_TRUE(c.check(s)) << c.arg;
    }
    // Through the ARG key, simplified like every value.
    const SStartupSettings s = parse({"ARG =  -WH   320 240 -I "});
    EXPECT_EQ(s.windowWidth, 320);
    EXPECT_EQ(s.windowHeight, 240);
    EXPECT_TRUE(s.interactive);
}

// A later ARG line replaces the earlier one as a whole: options it leaves out are back at their defaults, and the
// other keys keep their values.
TEST(StartupSettings, LaterArgLineReplacesTheEarlierOne)
{
    // The first ARG line turns on each flag checked below, so one that survived the second line
    // would show. VIEW stands before both ARG lines and the port between them, which shows that
    // the reset touches only what ARG sets.
    const SStartupSettings s =
        parse({"VIEW=MAP3D", "ARG=-M -REC -F -S -TOP -CUR -I -WH 1024 768 -XY 5 6", "INPORTMAP3D=7100",
               "ARG=-XY 0 0 -WH 320 256"});
    EXPECT_FALSE(s.controllerMode);
    EXPECT_FALSE(s.record);
    EXPECT_FALSE(s.fullScreen || s.splash || s.stayOnTop || s.hideCursor || s.interactive);
    EXPECT_EQ(QSize(s.windowWidth, s.windowHeight), QSize(320, 256));
    EXPECT_EQ(QPoint(s.windowX, s.windowY), QPoint(0, 0));
    EXPECT_EQ(s.view, 2);
    EXPECT_EQ(s.port3D, 7100);

    // The second line names no size, so the window returns to 800 x 600 and does not stay at 320 x
    // 256.
    const SStartupSettings sized = parse({"ARG=-WH 320 256", "ARG=-I"});
    EXPECT_EQ(QSize(sized.windowWidth, sized.windowHeight), QSize(800, 600));
    EXPECT_TRUE(sized.interactive);
}

// The first argument is the program's own name. Exactly one further argument ending in .ini, in
// any case, picks the file: a bare name is looked up in the directory, an absolute path is taken
// as it is. Another ending, or two arguments, falls back to viewer.ini.
TEST(StartupSettings, ConfigFileChoice)
{
    const QString dir = QStringLiteral("/base/Ini");
    EXPECT_EQ(startupConfigPath(dir, {"viewer"}), "/base/Ini/viewer.ini");
    EXPECT_EQ(startupConfigPath(dir, {"viewer", "site.ini"}), "/base/Ini/site.ini");
    EXPECT_EQ(startupConfigPath(dir, {"viewer", "Site.Ini"}), "/base/Ini/Site.Ini");
    EXPECT_EQ(startupConfigPath(dir, {"viewer", "/etc/x.INI"}), "/etc/x.INI");
    EXPECT_EQ(startupConfigPath(dir, {"viewer", "site.txt"}), "/base/Ini/viewer.ini");
    EXPECT_EQ(startupConfigPath(dir, {"viewer", "a.ini", "b.ini"}), "/base/Ini/viewer.ini");
}

// The same struct goes through all four reads, so the values checked after the second one come
// from that file. A missing file, an empty one and a directory give three different answers:
// Missing, Read and Unreadable.
TEST(StartupSettings, ReadFile)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    SStartupSettings s;
    EXPECT_EQ(readStartupConfig(tmp.filePath("missing.ini"), s), EConfigRead::Missing);
    EXPECT_EQ(s.view, 0);

    // Mixes CRLF and LF endings: a carriage return left on "MAP2D" would make the name unknown and
    // keep view 0.
    writeFile(tmp.filePath("viewer.ini"), "VIEW=MAP2D\r\nINPORTMAP2D = 7200\r\n\r\nARG=-WH 100 50\n");
    EXPECT_EQ(readStartupConfig(tmp.filePath("viewer.ini"), s), EConfigRead::Read);
    EXPECT_EQ(s.view, 1);
    EXPECT_EQ(s.port2D, 7200);
    EXPECT_EQ(s.windowWidth, 100);

    writeFile(tmp.filePath("empty.ini"), "");
    EXPECT_EQ(readStartupConfig(tmp.filePath("empty.ini"), s), EConfigRead::Read);

    ASSERT_TRUE(QDir(tmp.path()).mkdir("dir.ini"));
    EXPECT_EQ(readStartupConfig(tmp.filePath("dir.ini"), s), EConfigRead::Unreadable);
}

namespace
{
// Runs read on a thread of its own; when it has not returned within 10 s (blocked opening the FIFO at fifo), a
// writer opens the FIFO to let it go. True when it returned by itself.
bool returnsWithoutAWriter(const QString& fifo, const std::function<void()>& read)
{
    // The explicit async policy makes the read start at once on another thread; a deferred one
    // would not run until waited for, and wait_for would never report it ready.
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return true;
    // With O_NONBLOCK this open fails at once when no reader has the FIFO open, so the helper
    // cannot block here itself; the descriptor is then negative and is not closed.
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
    done.wait();
    if (fd >= 0)
        ::close(fd);
    return false;
}
} // namespace

// Every configuration file is read only when it is a regular file: a FIFO in its place (opening it would wait for a
// writer for good), a directory or a device is refused at once and leaves the defaults, with one line naming it.
TEST(ViewServerSettings, WhatIsNotARegularFileIsRefusedWithoutBlocking)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(QDir(tmp.path()).mkpath("bin"));
    ASSERT_TRUE(QDir(tmp.path()).mkpath("Ini"));
    const QString appDir = tmp.filePath("bin");
    // This is the name viewConfigPath gives for an empty file name, so the reads below meet the
    // FIFO on their normal path.
    const QString fifo = tmp.filePath("Ini/pluginViewer.ini");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QDir(tmp.path()).mkpath("Ini/dir.ini"));

    // Static because a message handler is a plain function pointer, so the lambda cannot capture a
    // local. It outlives one run of the test, hence the clear.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
    SViewServerSettings2D s2;
    SViewServerSettings3D s3;
    SStartupSettings startup;
    EXPECT_TRUE(returnsWithoutAWriter(fifo, [&] { readViewServerSettings(viewConfigPath(appDir, ""), s2); }));
    EXPECT_TRUE(returnsWithoutAWriter(fifo, [&] { readViewServerSettings(viewConfigPath(appDir, ""), s3); }));
    readViewServerSettings(viewConfigPath(appDir, "dir.ini"), s2);
    // Opening this device would not block and would read as an empty file, so only a check of the
    // file type can refuse it.
    readViewServerSettings(QStringLiteral("/dev/null"), s3);
    EXPECT_TRUE(returnsWithoutAWriter(fifo, [&] {
        EXPECT_EQ(readStartupConfig(fifo, startup), EConfigRead::Unreadable);
    }));
    // Restored before the checks, because a failing ASSERT below returns early and would leave the
    // handler installed for later tests.
    qInstallMessageHandler(previous);

    EXPECT_EQ(s2.topographicPort, 12346);
    EXPECT_EQ(s3.reliefPort, 12347);
    // Four warnings from five reads: two for the FIFO, one for the directory, one for the device.
    // readStartupConfig logs nothing and reports through its return value.
    ASSERT_EQ(warnings.size(), 4) << warnings.join('\n').toStdString();
    for (const char* name : {"pluginViewer.ini", "pluginViewer.ini", "dir.ini", "/dev/null"})
        EXPECT_EQ(warnings.filter(QLatin1String(name)).size(), QString(name) == "pluginViewer.ini" ? 2 : 1) << name;
    for (const QString& line : warnings)
        EXPECT_TRUE(line.startsWith("viewer: cannot read the configuration file ")
                    && line.contains("is not a regular file"))
            << line.toStdString();
}

// Both structs read the same file and take the keys they know. Keys absent from it, such as the
// relief and visual ports, keep their defaults of 12347 and 12349.
TEST(ViewServerSettings, ReadsOwnKeysPerView)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(QDir(tmp.path()).mkpath("bin"));
    ASSERT_TRUE(QDir(tmp.path()).mkpath("Ini"));
    const QString appDir = tmp.filePath("bin");
    static const char config[] =
        "HOSTTOPOGRAPHIC=10.0.0.1\nPORTTOPOGRAPHIC=70000\nhostrelief = relief.site \nPORTRASTER=9000\n"
        "HOSTVISUAL=vis\nPORTCONTROLLER=4000\nHOSTCONTROLLER=ctl\0ignored\n";
    // The length is passed explicitly because the text holds a NUL byte, at which a plain C string
    // would end; minus one drops the literal's own terminator. The host value is expected to stop
    // at that NUL, giving "ctl".
    writeFile(tmp.filePath("Ini/pluginViewer.ini"), QByteArray(config, sizeof(config) - 1));
    // Compared in canonical form, so ".." parts or symbolic links in either path make no
    // difference.
    EXPECT_EQ(QFileInfo(viewConfigPath(appDir, "")).canonicalFilePath(),
              QFileInfo(tmp.filePath("Ini/pluginViewer.ini")).canonicalFilePath());

    SViewServerSettings2D s2;
    readViewServerSettings(viewConfigPath(appDir, ""), s2);
    EXPECT_EQ(s2.topographicHost, "10.0.0.1");
    // 70000 does not fit in 16 bits and wraps to 4464.
    EXPECT_EQ(s2.topographicPort, 70000 & 0xFFFF);
    EXPECT_EQ(s2.reliefHost, "relief.site");
    EXPECT_EQ(s2.rasterPort, 9000);
    EXPECT_EQ(s2.reliefPort, 12347);

    SViewServerSettings3D s3;
    readViewServerSettings(viewConfigPath(appDir, ""), s3);
    EXPECT_EQ(s3.reliefHost, "relief.site");
    EXPECT_EQ(s3.visualHost, "vis");
    EXPECT_EQ(s3.visualPort, 12349);
    EXPECT_EQ(s3.controllerPort, 4000);
    EXPECT_EQ(s3.controllerHost, "ctl");

    // EXTRA names another file in the same directory; a missing one leaves the defaults.
    SViewServerSettings2D other;
    readViewServerSettings(viewConfigPath(appDir, "absent.ini"), other);
    EXPECT_EQ(other.topographicPort, 12346);
    EXPECT_EQ(other.topographicHost, kDefaultMapServerHost);
}

// One byte per letter, each above 0x7F. The sequence is not valid UTF-8, so decoding it as such
// could not give this word.
TEST(StartupSettings, Windows1251)
{
    EXPECT_EQ(decodeWindows1251(QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2")), QString::fromUtf8("Привет"));
}
