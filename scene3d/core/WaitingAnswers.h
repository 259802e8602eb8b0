// What the object answers waiting for the resource thread hold. The scene hands object answers to the resource
// thread through queued signals; together they may hold at most kMaxWaitingAnswerBytes of peer data. The scene
// counts an answer in (STileExchange::waitingAnswerBytes) when it hands it on and drops an answer that would pass
// the bound while others wait (one log line); the resource thread counts it out when it has taken it. (Tile
// answers are bounded by the tile manager's request budget instead.)
#pragma once

#include "net/VisualAnswerTypes.h"

namespace waitinganswers
{
constexpr qint64 kMaxWaitingAnswerBytes = qint64(256) << 20;

// The bytes of peer data an object answer carries (its byte arrays and lists; the same number on every call).
qint64 bytesOf(const Object3DAnswerData& answer);
} // namespace waitinganswers
