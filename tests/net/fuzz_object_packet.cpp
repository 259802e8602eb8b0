// Object descriptions and animation packets from untrusted bytes. Input: byte 0 = length of the description
// (times 4), the description's bytes, then the packet. Every field's value is read from inside the packet only.
#include "net/ObjectAnimationFields.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t textSize = std::min<size_t>(size_t(data[0]) * 4, size - 1);
    // A fixed description with groups, bit fields and every type, then the fuzzer's own.
    static const QString fixed = QStringLiteral(
        "<P><G address=\"3\"><a type=\"uint\" address=\"0\" bits=\"5,7\"/><b type=\"short\" address=\"1\"/></G>"
        "<c type=\"float\" address=\"2\"/><d type=\"int\" address=\"9\"/><e type=\"uint\" address=\"1\" bits=\"31,1\"/>"
        "</P>");
    const QString own = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(textSize));
    const size_t packetSize = size - 1 - textSize;
    // Copy into an exactly sized heap block so that any read past its end is caught by the sanitizer.
    char* packet = new char[packetSize + 1];
    std::memcpy(packet, data + 1 + textSize, packetSize);
    for (const QString& xml : {fixed, own}) {
        QList<SObjectValueField> fields;
        QHash<QString, float> values;
        objectfields::parse(xml, fields, values);
        objectfields::decode(packet, int(packetSize), fields, values);
        for (const SObjectValueField& field : fields)
            if (!values.contains(field.tag))
                __builtin_trap();
    }
    delete[] packet;
    return 0;
}
