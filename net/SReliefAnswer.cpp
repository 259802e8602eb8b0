/*
 * Reads one relief record, key first; when the payload fails, the key is reset with it.
 */
#include "net/SReliefAnswer.h"

#include "net/StreamReading.h"

bool readReliefAnswer(QDataStream& stream, SReliefAnswer& record)
{
    record = SReliefAnswer();
    stream >> record.key;
    if (!mapstream::readSizedBytes(stream, record.data, SReliefAnswer::kMaxDataBytes)) {
        record = SReliefAnswer();
        return false;
    }
    return true;
}
