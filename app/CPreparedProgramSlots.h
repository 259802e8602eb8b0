#pragma once

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLObject.h"

#include <QString>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

// A renderer's programs that are built on their first use, each in a slot of its own (a fixed number of them,
// numbered from 0). GUI thread only.
//
// open() (the renderer's set-up) keeps the link to the program preparation installed at that moment. The first
// ask() of a slot hands its program to that preparation (queued in the request's order): the slot is Coming until the preparation's collect()
// delivers it, then Ready, or Failed when the build failed (the slot's missing line is logged, once for the ask).
// Without a preparation that takes programs (none installed at open(), or it stopped since) the program is built,
// set up and warmed on the current context at once, and the slot is Ready or Failed when ask() returns.
//
// release() drops the programs and forgets the asks, releaseSlot() the same for one slot: a program asked before and
// delivered afterwards is dropped as it comes (as it is when the set itself is gone).
class CPreparedProgramSlots
{
public:
    enum class EState
    {
        Unasked,
        Coming,
        Ready,
        Failed,
    };

    // What a slot's first ask() builds.
    struct SRequest
    {
        CShaderProgramBuilder builder;
        // On the linking context right after a successful link.
        CProgramPreparation::Setup setup = {};
        // After the set-up, where a preparation builds the program.
        CProgramPreparation::Warm warm = {};
        // Logged when the program is missing (nothing when empty).
        QString missing = {};
        // Where the preparation queues it: First for a program something waits for now (a tile at the gate).
        CProgramPreparation::Order order = CProgramPreparation::Order::Last;
    };

    explicit CPreparedProgramSlots(int count);
    ~CPreparedProgramSlots();
    CPreparedProgramSlots(const CPreparedProgramSlots&) = delete;
    CPreparedProgramSlots& operator=(const CPreparedProgramSlots&) = delete;

    // Drops what the slots held and takes programs from here on, through the preparation installed now (if any).
    void open();
    // Drops every program and ask; ask() does nothing until the next open().
    void release();
    void releaseSlot(int slot);
    bool isOpen() const { return m_token != nullptr; }
    // A preparation takes the programs asked now; otherwise ask() builds them in place (a request may leave out what
    // only a preparation's worker should run).
    bool hasPreparation() const { return isOpen() && m_preparation.isActive(); }

    // The first call for a slot after open() (or its releaseSlot()) asks for its program, made by request; later calls
    // only say where it is. Unasked for a slot out of range or while the set is not open.
    EState ask(int slot, const std::function<SRequest()>& request);

    int count() const { return int(m_slots.size()); }
    EState state(int slot) const;
    bool isReady(int slot) const { return state(slot) == EState::Ready; }
    bool isComing(int slot) const { return state(slot) == EState::Coming; }
    bool wasAsked(int slot) const { return state(slot) != EState::Unasked; }
    // Some slot (of the list) is on its way from the preparation.
    bool anyComing() const;
    bool anyComing(std::initializer_list<int> which) const;
    bool anyComing(const std::vector<int>& which) const;
    // The slot's program; 0 unless Ready.
    GLuint program(int slot) const;
    int readyCount() const;
    // Active samplers of a stage (CShaderProgramBuilder::Stage) of a program built in place; 0 for one that came
    // from the preparation.
    int samplerCount(int slot, int stage) const;

private:
    struct SSlot
    {
        EState state = EState::Unasked;
        GLProgram program;
        // Which ask a delivery answers: a delivery of an ask released since finds another generation.
        unsigned generation = 0;
        std::array<int, CShaderProgramBuilder::StageCount> samplers{};
    };
    bool valid(int slot) const { return slot >= 0 && slot < int(m_slots.size()); }
    void deliver(int slot, GLProgram program, const QString& missing);

    std::vector<SSlot> m_slots;
    CProgramPreparation::Link m_preparation;
    // What deliveries check: gone after release() and with the set.
    std::shared_ptr<int> m_token;
};
