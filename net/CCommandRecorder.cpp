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
        blocks.swap(m_pending);
        m_pendingBytes = 0;
        if (m_dropped > 0)
            qWarning() << "recording:" << m_dropped << "blocks were dropped";
        m_dropped = 0;
        name = m_fileName;
    }
    if (blocks.isEmpty() || name.isEmpty())
        return 0;

    QDir dir(appDir);
    dir.cd(QStringLiteral("../Data")); // stays in appDir when there is no data directory
    // The data directory may hold anything a user put there: never follow a link and never append to
    // something that is not a plain file.
    const QString path = dir.filePath(name);
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        qWarning() << "recording: refusing" << path << "-"
                   << (error == ELOOP ? "it is a symbolic link" : strerror(error)) << "-" << blocks.size()
                   << "blocks lost";
        return 0;
    }
    struct stat info
    {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        qWarning() << "recording: refusing" << path << "- not a regular file -" << blocks.size() << "blocks lost";
        return 0;
    }
    QFile file;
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
            out << qint32(1) << qint32(block.size());
            out.writeRawData(block.constData(), block.size());
        }
    }

    const qint64 before = file.size();
    const qint64 written = file.write(records);
    bool ok = written == records.size();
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
