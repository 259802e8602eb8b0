// An object animation description as tiles and object answers carry it: a header, the commands with their script
// bodies and the six parameter values of the animation state.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <array>

// One command as delivered; its script body is compiled by the animation engine (CObjectAnimations).
struct SAnimationCommandRecord
{
    enum Kind : qint8
    {
        Translate = 1,
        Rotate = 2,
        Scale = 3,
        Visibility = 5,
        Parameter = 6
    };
    qint8 kind = 0;      // other values are ignored
    qint8 axis = 0;      // 0..2 for kinds 1-3, parameter slot 0..5 for kind 6
    qint8 thirdByte = 0; // kept, not read
    QString name;        // the command's previous value is published to its script under this name
    QString source;      // script text: the body of a function
};

struct SAnimationDescription
{
    // Longest script body and command name accepted (UTF-16 code units); longer ones end the read.
    static constexpr int kMaxSourceChars = 16384;
    static constexpr int kMaxNameChars = 256;

    qint16 animationIndex = 0;
    qint32 key = 0;
    qint8 levelOfDetail = 0;
    QVector<SAnimationCommandRecord> commands;
    std::array<float, 6> parameters{}; // parameter slots 0-5
};

// Reads one description (big-endian, stream version Qt_5_12, floats as 8-byte doubles, strings as uint32 byte
// length and UTF-16 big-endian units, 0xFFFFFFFF for a null string). The command count is never taken on trust:
// commands are appended as their bytes arrive. True when the whole description was read; false when the bytes end
// early or a string is malformed (odd length, longer than the limits): the commands read completely up to there
// are kept and everything after stays at its default.
bool readAnimationDescription(const QByteArray& bytes, SAnimationDescription& description);
