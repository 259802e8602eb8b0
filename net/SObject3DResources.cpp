/*
 * Reads model records and model answers and writes the matching request body. Every read depends
 * on the one before, so the first failure ends the record. readModelAnswer takes a short prefix
 * from the body and passes the same stream on to readObject3DResources only when the record is
 * present.
 */
#include "net/SObject3DResources.h"

#include "net/StreamReading.h"

#include <QBuffer>

bool readObject3DResources(QDataStream& stream, SObject3DResources& resources)
{
    resources = SObject3DResources();
    SObject3DResources r;
    bool done = mapstream::readIdBlobList(stream, r.models) && mapstream::readIdBlobList(stream, r.meshes)
                && mapstream::readIdBlobList(stream, r.lights) && mapstream::readIdBlobList(stream, r.list5)
                && mapstream::readIdBlobList(stream, r.list4);
    qint32 partCount = 0;
    // 12 bytes is the smallest part: two raw values and the int32 count of an empty instance list.
    done = done && mapstream::readCount(stream, partCount, 4 + 4 + 4);
    if (done) {
        r.parts.resize(partCount);
        for (auto& part : r.parts) {
            if (!mapstream::readRawU32(stream, part.second) || !mapstream::readRawU32(stream, part.first)
                || !readObjectInstanceList(stream, part.instances)) {
                done = false;
                break;
            }
        }
    }
    if (done)
        resources = r;
    return done;
}

bool readModelAnswer(const QByteArray& body, SModelAnswer& answer)
{
    answer = SModelAnswer();
    QDataStream stream(body);
    mapstream::prepare(stream);
    quint8 present = 0;
    stream >> answer.type >> answer.subtype >> present;
    if (!mapstream::ok(stream))
        return false;
    answer.present = present != 0;
    // An answer without the record is valid, with empty resources. If the record fails, type,
    // subtype and present keep their values.
    return !answer.present || readObject3DResources(stream, answer.resources);
}

QByteArray writeModelRequest(quint16 type, qint32 subtype)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    mapstream::prepare(stream);
    stream << type << subtype;
    return body;
}
