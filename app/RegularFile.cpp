#include "app/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ERegularFileOpen openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    if (::stat(name.constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ERegularFileOpen::Missing : ERegularFileOpen::Failed;
    if (!S_ISREG(info.st_mode))
        return ERegularFileOpen::NotRegular; // not even opened: opening a device may act on it
    // The name may stand for something else by now: the open must not block (on a FIFO it would wait for a
    // writer), and the file opened is checked once more.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ERegularFileOpen::Missing : ERegularFileOpen::Failed;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ERegularFileOpen::NotRegular;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!file.open(fd, (mode & ~QIODevice::WriteOnly) | QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return ERegularFileOpen::Failed;
    }
    return ERegularFileOpen::Opened;
}

QString regularFileProblem(ERegularFileOpen result)
{
    switch (result) {
    case ERegularFileOpen::NotRegular:
        return QStringLiteral("is not a regular file");
    case ERegularFileOpen::Failed:
        return QStringLiteral("cannot be opened");
    case ERegularFileOpen::Opened:
    case ERegularFileOpen::Missing:
        break;
    }
    return QString();
}
