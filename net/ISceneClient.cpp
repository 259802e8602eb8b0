/*
 * Keeps the set of asked-for tile keys in step with the requests in flight. Sent requests queue up
 * in order; a finished one closes the oldest, a failed one the entry with the same body, and both
 * release keys still marked as asked for.
 */
#include "net/ISceneClient.h"

ISceneClient::ISceneClient(IUpdatableScene* scene, uchar levelCount) : m_requested(int(levelCount) + 1), m_scene(scene)
{}

void ISceneClient::clear()
{
    // Open requests stay listed, because requestFinished pairs answers with them by order alone.
    for (auto& keys : m_requested)
        keys.clear();
}

bool ISceneClient::processAnswer(const QByteArray& answer)
{
    return parseAnswer(answer);
}

void ISceneClient::setScene(IUpdatableScene* scene)
{
    clear();
    m_scene = scene;
}

void ISceneClient::noteSent(const TileKeyLists& keys, const QByteArray& body)
{
    m_open.append(SOpenRequest{keys, body});
}

int ISceneClient::requestFinished()
{
    return m_open.isEmpty() ? 0 : forgetRequest(0);
}

bool ISceneClient::requestFailed(const QByteArray& body)
{
    for (int i = 0; i < m_open.size(); ++i) {
        // Of several requests with equal bodies, the oldest is closed.
        if (m_open[i].body == body) {
            forgetRequest(i);
            return true;
        }
    }
    return false;
}

int ISceneClient::forgetRequest(int index)
{
    const SOpenRequest request = m_open.takeAt(index);
    int forgotten = 0;
    for (const auto& layer : request.keys) {
        if (layer.first >= m_requested.size())
            continue;
        QSet<quint64>& asked = m_requested[layer.first];
        for (quint64 key : layer.second) {
            // A key no longer marked, for instance after clear, is not counted.
            if (!asked.contains(key))
                continue;
            bool askedAgain = false;
            // takeAt shifted later requests down: with entry 1 of 0..2 removed, the former entry 2
            // is now at 1, so the scan starts at index.
            for (int i = index; i < m_open.size() && !askedAgain; ++i)
                for (const auto& later : m_open[i].keys)
                    if (later.first == layer.first && later.second.contains(key)) {
                        askedAgain = true;
                        break;
                    }
            if (!askedAgain) {
                asked.remove(key);
                ++forgotten;
            }
        }
    }
    return forgotten;
}
