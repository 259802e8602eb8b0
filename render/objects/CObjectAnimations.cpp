/*
 * Turns animation descriptions into lists of commands with compiled scripts and, frame by frame,
 * writes the scripts' results back into those lists. Loading stores a list under its static or
 * dynamic key and hands the same list to the matching animation state, so a new value shows there
 * at once. The run methods flatten lists into engine calls, and storeValues walks them again in
 * the same order to match results to commands. runStaticScripts comes first in a frame, as it
 * starts the script budget that runObjectScripts also draws on.
 */
#include "render/objects/CObjectAnimations.h"

#include <QDebug>

CObjectAnimations::CObjectAnimations(const CAnimationScriptEngine::SLimits& limits) : m_engine(limits)
{}

QSharedPointer<SAnimationCommandList> CObjectAnimations::compileCommands(const SAnimationDescription& d,
                                                                         quint16 pairIndex)
{
    auto list = QSharedPointer<SAnimationCommandList>::create();
    int refused = 0;
    QString firstReason;
    for (const SAnimationCommandRecord& record : d.commands) {
        SAnimationCommand c;
        c.kind = record.kind;
        c.axis = record.axis;
        c.thirdByte = record.thirdByte;
        c.name = record.name;
        c.source = record.source;
        QString reason;
        c.script = m_engine.compile(record.source, &reason);
        if (c.script == 0 && refused++ == 0)
            firstReason = reason;
        // A refused command stays in the list with script id 0, so commands keep the positions of
        // their records; the methods that build calls skip it.
        list->append(c);
    }
    if (refused > 0)
        qWarning() << "animation" << pairIndex << ":" << refused << "of" << d.commands.size()
                   << "scripts refused, the first:" << firstReason;
    return list;
}

void CObjectAnimations::releaseCommands(const QSharedPointer<SAnimationCommandList>& list)
{
    if (!list)
        return;
    QVector<int> scripts;
    for (const SAnimationCommand& c : *list) {
        if (c.script != 0)
            scripts.append(c.script);
    }
    m_engine.release(scripts);
}

void CObjectAnimations::loadAnimationDescriptions(const SIdBlobList16& descriptions, bool isStatic)
{
    for (const auto& pair : descriptions) {
        SAnimationDescription d;
        if (!readAnimationDescription(pair.second, d))
            qWarning() << "animation" << pair.first << ": the description ends early;" << d.commands.size()
                       << "commands read";
        const QSharedPointer<SAnimationCommandList> list = compileCommands(d, pair.first);
        SAnimationState* state = nullptr;
        if (isStatic) {
            releaseCommands(m_staticCommands.value(pair.first));
            m_staticCommands.insert(pair.first, list);
            state = &m_staticStates[pair.first];
        } else {
            const quint16 type = quint16(d.animationIndex);
            const quint32 variant = quint32(d.key);
            auto& byIndex = m_dynamicCommands[modelKey(type, variant)][d.levelOfDetail];
            releaseCommands(byIndex.value(pair.first));
            byIndex.insert(pair.first, list);
            state = &dynamicState(type, variant, d.levelOfDetail, pair.first);
        }
        state->commands = list;
        state->matrix.setToIdentity();
        state->parameters = d.parameters;
        state->visible = 1;
    }
}

void CObjectAnimations::storeValues(const QVector<CAnimationScriptEngine::SResult>& results,
                                    const QVector<QSharedPointer<SAnimationCommandList>>& lists)
{
    // n counts calls, not commands: a refused command made no call and uses up no result. With
    // script ids 5, 0 and 7, results[0] goes to the first command and results[1] to the third.
    int n = 0;
    for (const auto& list : lists) {
        for (SAnimationCommand& c : *list) {
            if (c.script == 0)
                continue;
            if (n < results.size() && results[n].ran)
                c.value = results[n].value;
            // A call that did not run still has its place in the results, so n advances while the
            // command keeps its earlier value.
            ++n;
        }
    }
}

void CObjectAnimations::runStaticScripts(double timeMs, const QHash<quint16, QHash<QString, float>>& parameters)
{
    // Needed even when there are no static scripts, because the frame's object scripts share this
    // budget.
    m_engine.beginFrame();
    QVector<CAnimationScriptEngine::SGroup> groups;
    QVector<QSharedPointer<SAnimationCommandList>> lists;
    for (auto it = m_staticCommands.constBegin(); it != m_staticCommands.constEnd(); ++it) {
        CAnimationScriptEngine::SGroup group;
        group.values = parameters.value(it.key());
        for (const SAnimationCommand& c : *it.value()) {
            if (c.script != 0)
                group.calls.append({c.script, QString(), 0.0f});
        }
        if (group.calls.isEmpty())
            continue;
        groups.append(group);
        lists.append(it.value());
    }
    if (groups.isEmpty())
        return;
    storeValues(m_engine.run(timeMs, groups), lists);
}

bool CObjectAnimations::hasObjectScripts(quint16 type, quint32 variant) const
{
    return m_dynamicCommands.contains(modelKey(type, variant));
}

bool CObjectAnimations::runObjectScripts(quint16 type, quint32 variant, const QHash<QString, float>& parameters,
                                         int levelOfDetail, double timeSeconds)
{
    const auto model = m_dynamicCommands.constFind(modelKey(type, variant));
    if (model == m_dynamicCommands.constEnd())
        return false;
    const auto level = model->constFind(qint8(levelOfDetail));
    // The cast to qint8 wraps, so 258 would find the commands of level 2; the range check rejects
    // such a level. The answer is still true, since the model itself is known.
    if (level == model->constEnd() || levelOfDetail < -128 || levelOfDetail > 127)
        return true;
    CAnimationScriptEngine::SGroup group;
    group.values = parameters;
    QVector<QSharedPointer<SAnimationCommandList>> lists;
    for (const auto& list : *level) {
        for (const SAnimationCommand& c : *list) {
            // The value is copied before the run, so a call sees its command's result from an
            // earlier run. Commands belong to the model, not to the object: the next object of the
            // same model and level overwrites these values, so they have to be used before it
            // runs.
            if (c.script != 0)
                group.calls.append({c.script, c.name, c.value});
        }
        lists.append(list);
    }
    if (!group.calls.isEmpty())
        storeValues(m_engine.run(timeSeconds, {group}), lists);
    return true;
}
