// Object animation descriptions and their scripts: the command tables of static types (from tiles) and dynamic
// models (from object answers), the animation states the part transforms are posed from, and the per-frame calls
// of the scripts that give each command its value. Render thread only; the scripts run in CAnimationScriptEngine.
#pragma once

#include "net/SObject3DResources.h"
#include "render/objects/CAnimationScriptEngine.h"
#include "render/objects/SAnimationDescription.h"

#include <QHash>
#include <QMap>
#include <QMatrix4x4>
#include <QSharedPointer>
#include <QVector>

#include <array>

// One command with its compiled script and the value of its last call.
struct SAnimationCommand
{
    qint8 kind = 0;
    qint8 axis = 0;
    qint8 thirdByte = 0;
    QString name;
    QString source;
    int script = 0; // the engine's script id, 0 when the body was refused
    float value = 0.0f;
};

using SAnimationCommandList = QVector<SAnimationCommand>;

// What the part transforms are posed from: the commands (shared with the command table, whose calls update their
// values), the animation matrix, six parameter slots and the visible flag.
struct SAnimationState
{
    QSharedPointer<SAnimationCommandList> commands;
    QMatrix4x4 matrix;
    std::array<float, 6> parameters{};
    quint8 visible = 1;
    quint8 secondByte = 0;
};

class CObjectAnimations
{
public:
    explicit CObjectAnimations(const CAnimationScriptEngine::SLimits& limits = CAnimationScriptEngine::SLimits());

    // Reads the descriptions of a prepared tile (static) or an object answer (dynamic), compiles their scripts
    // and sets the animation state of each. A static description is keyed by its pair's animation index; a
    // dynamic one by its header (model type as animation index, model variant as key), its level of detail and
    // its pair's animation index, so static and dynamic states never share a key. A description that arrives
    // again for the same key replaces the commands it brought before.
    void loadAnimationDescriptions(const SIdBlobList16& descriptions, bool isStatic);

    // Once per frame, before the object scripts: starts the frame's script budget (CAnimationScriptEngine::
    // beginFrame) and calls the scripts of every static animation index, in index order, with "time" (ms) and
    // that index's named values from parameters published to them.
    void runStaticScripts(double timeMs, const QHash<quint16, QHash<QString, float>>& parameters);
    // For one visible dynamic object: calls the scripts of its model at its level of detail with "time" (s), its
    // named parameters and each command's previous value under the command's name. False when the model has no
    // scripts.
    bool runObjectScripts(quint16 type, quint32 variant, const QHash<QString, float>& parameters, int levelOfDetail,
                          double timeSeconds);
    bool hasObjectScripts(quint16 type, quint32 variant) const;

    // The animation state of a static animation index; created (no commands, identity, visible) when missing.
    SAnimationState& staticState(quint16 index) { return m_staticStates[index]; }
    // The animation state of an animation index of a dynamic model at a level of detail; created when missing.
    SAnimationState& dynamicState(quint16 type, quint32 variant, int levelOfDetail, quint16 index)
    {
        return m_dynamicStates[SDynamicStateKey{modelKey(type, variant), qint8(levelOfDetail), index}];
    }
    const QMap<quint16, QSharedPointer<SAnimationCommandList>>& staticCommands() const { return m_staticCommands; }

    CAnimationScriptEngine& engine() { return m_engine; }

private:
    struct SDynamicStateKey
    {
        quint64 model = 0;
        qint8 levelOfDetail = 0;
        quint16 index = 0;
        bool operator==(const SDynamicStateKey& o) const
        {
            return model == o.model && levelOfDetail == o.levelOfDetail && index == o.index;
        }
    };
    friend uint qHash(const SDynamicStateKey& k, uint seed)
    {
        return ::qHash(k.model, seed) ^ ::qHash((uint(quint8(k.levelOfDetail)) << 16) | k.index, seed);
    }
    static quint64 modelKey(quint16 type, quint32 variant) { return (quint64(type) << 32) | variant; }

    QSharedPointer<SAnimationCommandList> compileCommands(const SAnimationDescription& d, quint16 pairIndex);
    void releaseCommands(const QSharedPointer<SAnimationCommandList>& list);
    // Stores the results of a run into the commands in call order.
    static void storeValues(const QVector<CAnimationScriptEngine::SResult>& results,
                            const QVector<QSharedPointer<SAnimationCommandList>>& lists);

    CAnimationScriptEngine m_engine;
    QMap<quint16, QSharedPointer<SAnimationCommandList>> m_staticCommands;
    // Model key -> level of detail -> pair animation index -> commands.
    QHash<quint64, QMap<qint8, QMap<quint16, QSharedPointer<SAnimationCommandList>>>> m_dynamicCommands;
    QHash<quint16, SAnimationState> m_staticStates;
    QHash<SDynamicStateKey, SAnimationState> m_dynamicStates;
};
