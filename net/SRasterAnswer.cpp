#include "net/SRasterAnswer.h"

#include "net/StreamReading.h"

bool readRasterAnswer(QDataStream& stream, SRasterAnswer& record)
{
    record = SRasterAnswer();
    stream >> record.key;
    if (!mapstream::readByteArray(stream, record.image))
    {
        record = SRasterAnswer();
        return false;
    }
    stream >> record.value;
    if (!mapstream::ok(stream))
    {
        record = SRasterAnswer();
        return false;
    }
    return true;
}
