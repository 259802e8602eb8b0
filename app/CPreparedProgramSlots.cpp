/*
 * Keeps a fixed row of shader programs that are each built on the first request and then looked up
 * by index. ask() either queues the build with the preparation captured by open() or builds in
 * place, and both routes end in deliver(), which settles the slot as Ready or Failed. A queued
 * program arrives later, when the GUI thread runs collect(), so a shared token and a generation
 * number per slot decide whether it is still wanted.
 */
#include "app/CPreparedProgramSlots.h"

#include <QDebug>

#include <algorithm>

// A negative count gives an empty set, in which every slot number is out of range.
CPreparedProgramSlots::CPreparedProgramSlots(int count) : m_slots(size_t(std::max(count, 0))) {}

CPreparedProgramSlots::~CPreparedProgramSlots() = default;

void CPreparedProgramSlots::open()
{
    release();
    m_preparation = CProgramPreparation::currentLink();
    // The number stored is never read; deliveries only test whether this object is still alive.
    m_token = std::make_shared<int>(0);
}

void CPreparedProgramSlots::release()
{
    m_token.reset(); // programs on their way are dropped as they come
    m_preparation = CProgramPreparation::Link();
    for (int s = 0; s < count(); ++s)
        releaseSlot(s);
}

void CPreparedProgramSlots::releaseSlot(int slot)
{
    if (!valid(slot))
        return;
    SSlot& s = m_slots[size_t(slot)];
    s.program.reset();
    s.state = EState::Unasked;
    s.samplers.fill(0);
    // Makes a pending delivery stale: one asked at generation 3 finds 4 here and is dropped.
    ++s.generation;
}

CPreparedProgramSlots::EState CPreparedProgramSlots::ask(int slot, const std::function<SRequest()>& request)
{
    if (!valid(slot) || !isOpen())
        return EState::Unasked;
    SSlot& s = m_slots[size_t(slot)];
    // Failed is returned here too, so a failed build is not retried until the slot is released.
    if (s.state != EState::Unasked || !request)
        return s.state;
    SRequest r = request();
    s.state = EState::Coming;
    const std::weak_ptr<int> token = m_token;
    const unsigned generation = s.generation;
    const QString missing = r.missing;
    const auto delivery = [this, token, slot, generation, missing](GLProgram program) {
        // The set may be gone: only the token says it is not.
        if (token.expired() || m_slots[size_t(slot)].generation != generation)
            return;
        deliver(slot, std::move(program), missing);
    };
    // The builder and callbacks are passed as copies, so r is still whole for the build below when
    // this returns false.
    if (m_preparation.submit(r.builder, delivery, r.setup, r.warm, r.order))
        return s.state;
    // No preparation takes it: built here.
    GLProgram program = r.builder.build();
    if (program.isValid()) {
        for (int stage = 0; stage < CShaderProgramBuilder::StageCount; ++stage)
            s.samplers[size_t(stage)] = r.builder.samplerCount(CShaderProgramBuilder::Stage(stage));
        if (r.setup)
            r.setup(program);
        if (r.warm)
            r.warm(program);
    }
    deliver(slot, std::move(program), missing);
    return s.state;
}

void CPreparedProgramSlots::deliver(int slot, GLProgram program, const QString& missing)
{
    // No range check here: ask() has validated the slot, and m_slots never changes size after
    // construction.
    SSlot& s = m_slots[size_t(slot)];
    s.program = std::move(program);
    s.state = s.program.isValid() ? EState::Ready : EState::Failed;
    if (s.state == EState::Failed && !missing.isEmpty())
        qWarning().noquote() << missing;
}

CPreparedProgramSlots::EState CPreparedProgramSlots::state(int slot) const
{
    return valid(slot) ? m_slots[size_t(slot)].state : EState::Unasked;
}

bool CPreparedProgramSlots::anyComing() const
{
    return std::any_of(m_slots.begin(), m_slots.end(), [](const SSlot& s) { return s.state == EState::Coming; });
}

bool CPreparedProgramSlots::anyComing(std::initializer_list<int> which) const
{
    // An empty list gives false, and an out-of-range number counts as not coming.
    return std::any_of(which.begin(), which.end(), [this](int s) { return isComing(s); });
}

bool CPreparedProgramSlots::anyComing(const std::vector<int>& which) const
{
    return std::any_of(which.begin(), which.end(), [this](int s) { return isComing(s); });
}

GLuint CPreparedProgramSlots::program(int slot) const
{
    return isReady(slot) ? m_slots[size_t(slot)].program.id() : 0u;
}

int CPreparedProgramSlots::readyCount() const
{
    return int(std::count_if(m_slots.begin(), m_slots.end(), [](const SSlot& s) { return s.state == EState::Ready; }));
}

int CPreparedProgramSlots::samplerCount(int slot, int stage) const
{
    if (!valid(slot) || stage < 0 || stage >= CShaderProgramBuilder::StageCount)
        return 0;
    return m_slots[size_t(slot)].samplers[size_t(stage)];
}
