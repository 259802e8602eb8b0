#include "net/ISceneClient.h"

ISceneClient::ISceneClient(IUpdatableScene* scene, uchar levelCount) : m_requested(int(levelCount) + 1), m_scene(scene)
{}

void ISceneClient::clear()
{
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
