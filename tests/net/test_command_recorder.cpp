// The recording file in the data directory: records are appended to a regular file; a symbolic link (to a file
// or dangling), a directory or a pipe in its place is refused and left as it was.

#include "net/CCommandRecorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A file that cannot be opened reads as empty, so compare the result with non-empty bytes to prove
// that the file exists.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

TEST(CommandRecorder, AppendsToARegularFileAndRefusesAnythingElse)
{
    CCommandRecorder& recorder = CCommandRecorder::instance();
    // The length is given because the bytes start with zero; without it the literal would end
    // there and the block would be empty.
    const QByteArray block("\x00\x00\x03\xe8", 4);
    // Eight bytes come before the block, which follows unchanged: 12 bytes per record.
    const QByteArray record = QByteArray::fromHex("0000000100000004") + block;

    struct Case
    {
        const char* name;
        // Runs before the first write. A failed ASSERT inside it leaves only the lambda, so the
        // case still runs on.
        std::function<void(const QString& data, const QString& vis)> plant;
        int written;
    };
    const Case cases[] = {
        {"no file yet", [](const QString&, const QString&) {}, 1},
        {"link to a file",
         [](const QString& data, const QString& vis) {
             QFile target(data + "/target");
             ASSERT_TRUE(target.open(QIODevice::WriteOnly));
             target.write("keep");
             target.close();
             // The relative target resolves in the link's own directory, so it names the file just
             // written.
             ASSERT_EQ(::symlink("target", QFile::encodeName(vis).constData()), 0);
         },
         0},
        {"dangling link",
         [](const QString&, const QString& vis) {
             ASSERT_EQ(::symlink("target", QFile::encodeName(vis).constData()), 0);
         },
         0},
        {"directory", [](const QString&, const QString& vis) { ASSERT_TRUE(QDir().mkpath(vis)); }, 0},
        {"pipe",
         [](const QString&, const QString& vis) { ASSERT_EQ(::mkfifo(QFile::encodeName(vis).constData(), 0600), 0); },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so nothing planted earlier is still there.
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(QDir(tmp.path()).mkpath("bin"));
        ASSERT_TRUE(QDir(tmp.path()).mkpath("Data"));
        const QString data = tmp.filePath("Data");
        recorder.reset();
        recorder.setEnabled(true);
        const QString vis = data + "/" + recorder.fileName();
        c.plant(data, vis);

        recorder.append(block);
        // The path passed is bin, yet the file is expected in its sibling Data. For the pipe, a
        // plain blocking open for writing would hang here, as nobody reads from it.
        EXPECT_EQ(recorder.writePending(tmp.filePath("bin")), c.written);
        // Holds for refused writes too: the block is dropped, not kept for a later try.
        EXPECT_EQ(recorder.pendingCount(), 0);
        // The second write must add to the file, giving 24 bytes, and return 1 for this call
        // rather than a running total of 2.
        if (c.written == 1) {
            recorder.append(block);
            EXPECT_EQ(recorder.writePending(tmp.filePath("bin")), 1);
            EXPECT_EQ(readAll(vis), record + record);
        }
        const QFileInfo target(data + "/target");
        if (QFileInfo(vis).isSymLink()) {
            EXPECT_EQ(QFileInfo(vis).symLinkTarget(), target.absoluteFilePath()); // the link itself stays
            if (target.exists()) {
                EXPECT_EQ(readAll(target.filePath()), QByteArray("keep"));
            }
        }
        // isFile follows links and is true for the link to a file, so links are left out; this
        // checks that no regular file replaced the directory or the pipe.
        EXPECT_FALSE(c.written == 0 && !QFileInfo(vis).isSymLink() && QFileInfo(vis).isFile());
        if (QByteArray(c.name) == "dangling link") {
            EXPECT_FALSE(target.exists());
        }
    }
    // The recorder is one instance shared by the tests, so its state is cleared for the next one.
    recorder.reset();
}

// A "Data" that is a link is not followed: nothing lands where it points, and no data directory at all means the
// application directory itself, as before.
TEST(CommandRecorder, ALinkedDataDirectoryIsRefused)
{
    CCommandRecorder& recorder = CCommandRecorder::instance();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(QDir(tmp.path()).mkpath("bin"));
    ASSERT_TRUE(QDir(tmp.path()).mkpath("elsewhere"));
    // The link leads to an existing directory, so a write that followed it would succeed and show
    // up there.
    ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(tmp.filePath("Data")).constData()), 0);
    recorder.reset();
    recorder.setEnabled(true);
    const QByteArray block("\x00\x00\x03\xe8", 4);
    for (int i = 0; i < 2; ++i) { // refused each time, logged once
        recorder.append(block);
        EXPECT_EQ(recorder.writePending(tmp.filePath("bin")), 0);
    }
    EXPECT_TRUE(QDir(tmp.filePath("elsewhere")).isEmpty());
    // A linked Data must not count as a missing one, which would send the file to bin.
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("bin/") + recorder.fileName()));

    // Removes the link itself, not the directory behind it; from here on there is no Data.
    ASSERT_TRUE(QFile::remove(tmp.filePath("Data")));
    recorder.append(block);
    // One record, although three blocks were appended since the reset: the two refused ones do not
    // come back.
    EXPECT_EQ(recorder.writePending(tmp.filePath("bin")), 1);
    EXPECT_TRUE(QFileInfo(tmp.filePath("bin/") + recorder.fileName()).isFile());
    recorder.reset();
}
