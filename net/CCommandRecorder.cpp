/*
 * Collects command blocks in memory and appends them to a file in batches. append() adds to the
 * pending list from whichever thread received a block; writePending() takes the whole list under
 * the mutex and does the file work without it. It opens the directory, then the file relative to
 * it, checks what was opened, and writes the records as one buffer, cutting the file back if that
 * fails. Blocks taken off the list are not put back after a failure.
 */
#include "net/CCommandRecorder.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CCommandRecorder& CCommandRecorder::instance()
{
    static CCommandRecorder recorder;
    return recorder;
}

void CCommandRecorder::setEnabled(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_enabled = on;
    // The name is kept when recording is switched off, so blocks already pending can still be
    // written.
    if (on)
        m_fileName = QHostInfo::localHostName() + QStringLiteral(".vis");
}

bool CCommandRecorder::isEnabled() const
{
    QMutexLocker lock(&m_mutex);
    return m_enabled;
}

QString CCommandRecorder::fileName() const
{
    QMutexLocker lock(&m_mutex);
    return m_fileName;
}

void CCommandRecorder::append(const QByteArray& block)
{
    QMutexLocker lock(&m_mutex);
    if (!m_enabled)
        return;
    if (m_pendingBytes + block.size() > kMaxPendingBytes) {
        // The first drop since the last write is logged here; writePending() reports the total and
        // restarts the count.
        if (m_dropped++ == 0)
            qWarning() << "recording: too much unwritten data, dropping blocks until the next write";
        return;
    }
    m_pending.append(block);
    m_pendingBytes += block.size();
}

int CCommandRecorder::writePending(const QString& appDir)
{
    QList<QByteArray> blocks;
    QString name;
    {
        QMutexLocker lock(&m_mutex);
        // Swapping empties the list at once, so append() does not wait for the disk while the file
        // is written.
        blocks.swap(m_pending);
        m_pendingBytes = 0;
        if (m_dropped > 0)
            qWarning() << "recording:" << m_dropped << "blocks were dropped";
        m_dropped = 0;
        name = m_fileName;
    }
    if (blocks.isEmpty() || name.isEmpty())
        return 0;

    // The data directory and the file may be anything a user (or someone else) put there: a "Data" that is a link
    // is not followed (the file would land wherever it points), the file is never a link and never anything but a
    // plain file. A refusal is logged once per kind; the blocks are lost.
    const auto refuse = [&](const QString& path, const char* why, bool& logged) {
        if (!logged)
            qWarning() << "recording: refusing" << path << "-" << why << "-" << blocks.size()
                       << "blocks lost (further refusals are not logged)";
        logged = true;
        return 0;
    };
    // The path is cleaned as text: an appDir of /opt/view/bin gives /opt/view/Data.
    const QString dataPath = QDir::cleanPath(QDir(appDir).absoluteFilePath(QStringLiteral("../Data")));
    int dirFd = ::open(QFile::encodeName(dataPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    QString dirPath = dataPath;
    if (dirFd < 0 && errno == ENOENT) {
        // No data directory: the file goes into the application directory itself.
        dirPath = QDir(appDir).absolutePath();
        dirFd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dirFd < 0) {
        // Copied at once, since calls made while the message is put together may change errno.
        const int error = errno;
        return refuse(dirPath, error == ELOOP || error == ENOTDIR ? "a link or no directory" : strerror(error),
                      m_directoryRefusedLogged);
    }
    const QString path = QDir(dirPath).filePath(name);
    // Opened relative to the directory descriptor, so the file lands in the directory opened above
    // even if its path is changed meanwhile. O_NONBLOCK keeps a FIFO without a reader from
    // blocking the open.
    const int fd = ::openat(dirFd, QFile::encodeName(name).constData(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    const int openError = errno;
    ::close(dirFd);
    if (fd < 0)
        return refuse(path, openError == ELOOP ? "it is a symbolic link" : strerror(openError), m_fileRefusedLogged);
    struct stat info
    {};
    // Asks the open descriptor rather than the path, so the answer is about the very object that
    // would be written.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(path, "not a regular file", m_fileRefusedLogged);
    }
    QFile file;
    // From a successful open on, the QFile closes the descriptor; on failure it is still ours to
    // close.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        qWarning() << "recording: cannot open" << path << "-" << blocks.size() << "blocks lost";
        return 0;
    }

    QByteArray records;
    {
        QDataStream out(&records, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        out.setByteOrder(QDataStream::BigEndian);
        for (const QByteArray& block : blocks) {
            // A block of 12 bytes becomes a record of 20: two 4-byte integers and the block. Raw
            // writing avoids the length that the stream operator would add for a byte array.
            out << qint32(1) << qint32(block.size());
            out.writeRawData(block.constData(), block.size());
        }
    }

    // The size before the write is the point to cut back to.
    const qint64 before = file.size();
    const qint64 written = file.write(records);
    bool ok = written == records.size();
    // QFile buffers, so a disk error may show only at the flush; flush() stands first so that it
    // runs even after a short write.
    ok = file.flush() && ok;
    if (!ok) {
        // Never leave part of a record behind.
        file.resize(before);
        qWarning() << "recording: write to" << path << "failed -" << blocks.size() << "blocks lost";
        return 0;
    }
    return blocks.size();
}

int CCommandRecorder::pendingCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_pending.size();
}

void CCommandRecorder::reset()
{
    QMutexLocker lock(&m_mutex);
    m_enabled = false;
    m_pending.clear();
    m_pendingBytes = 0;
    m_dropped = 0;
}
