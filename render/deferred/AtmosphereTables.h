#pragma once

// The atmosphere's table sets: the textures of one set, the precomputation that fills a set in slices on whatever
// context is current (the GUI context or the atmosphere worker's), and the file in which a finished set is kept on
// disk. Used by AtmosphereGLModel and its worker only.

#include "app/GLObject.h"
#include "render/deferred/AtmosphereGLModel.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace atmosphere_gl
{
// Texture names and their bindless handles (a process-wide table, safe from any thread).
quint64 takeHandle(GLuint texture); // asks for the handle and makes it resident; 0 when none can be had
quint64 handleOf(GLuint texture);
void releaseTexture(GLuint& texture); // drops the handle and deletes the texture
GLuint createTexture2D(GLenum format, int w, int h, int levels = 1);
GLuint createTexture3D(GLenum format, int w, int h, int d);
void clearTexture(GLuint texture);
GLProgram buildPrecomputeProgram();
} // namespace atmosphere_gl

// One set of tables, made for one precision and one parameter record. Its textures are shared objects of the view's
// share group; whoever holds the set releases it on a context of that group.
struct SAtmosphereTableSet
{
    SAtmospherePrecision precision;
    SScatteringParameters params;
    float aerosol = 0.0f;
    GLuint transmittance = 0;
    GLuint irradiance = 0;
    GLuint scattering = 0;       // all Q slices stacked along z
    GLuint secondScattering = 0; // the Mie set, only without the single-set flag
    bool fromFile = false;

    bool isEmpty() const { return transmittance == 0; }
    void release();
};

// The precomputation of one table set, run as a list of dispatches that can be cut into slices: step() issues the
// next slice of at most the given work (a unit is one sample of one texel) and returns; nothing waits for the GPU
// here. The caller keeps the same context current from begin() to take().
class CAtmospherePrecomputation
{
public:
    CAtmospherePrecomputation(const SAtmospherePrecision& precision, const SScatteringParameters& params,
                              float aerosol, bool secondSet);
    ~CAtmospherePrecomputation(); // releases what it still holds (its context current)
    CAtmospherePrecomputation(const CAtmospherePrecomputation&) = delete;
    CAtmospherePrecomputation& operator=(const CAtmospherePrecomputation&) = delete;

    // Creates the set's tables and the temporaries. The transmittance is computed into workingTransmittance (a
    // texture of the set's transmittance size whose handle is taken) and copied into the set at the end; with 0
    // the set's own transmittance table takes a handle and is written directly.
    bool begin(GLuint program, GLuint workingTransmittance = 0);
    bool finished() const { return m_next >= m_ops.size(); }
    // The kind of work the next slice does (its cost per unit differs by kind); -1 when finished.
    int nextStage() const { return finished() ? -1 : m_ops[m_next].stage; }
    // Dispatches the next slice of at most `budget` work units (at least one work group); a budget of 0 or less
    // dispatches the rest of the current step whole.
    void step(double budget);
    void runToEnd();
    double workDone() const { return m_workDone; }
    double workTotal() const { return m_workTotal; }
    // Scattering-sized temporary volumes alive now, and the most alive at once since begin(): four from begin(),
    // three once single scattering is folded into the accumulated volume (four while the separate Mie set is made).
    int temporaryVolumes() const;
    int peakTemporaryVolumes() const { return m_peakVolumes; }
    // The finished set; the temporaries are released.
    SAtmosphereTableSet take();

    // The work of a whole set of this precision, in the units of step().
    static double workOf(const SAtmospherePrecision& precision);

private:
    struct SImage
    {
        int unit;
        GLuint texture;
        GLenum format;
        GLenum access;
    };
    struct SOp
    {
        int stage = 0;
        int order = 0;
        int q = 0;
        int groups[3] = {1, 1, 1};
        double costPerGroup = 1.0;
        std::vector<GLuint> clears;
        std::vector<SImage> images;
        GLTexture* releasedAfter = nullptr; // a temporary no later step reads
    };
    void buildOps();
    void bindState();
    void releaseTemporaries();

    SAtmosphereTableSet m_set;
    bool m_secondSet;
    GLuint m_program = 0;
    GLuint m_transmittanceTarget = 0;
    GLBuffer m_block;
    GLBuffer m_handleBlock;
    // Single Rayleigh scattering, then (once folded into m_multiple) the latest order; single Mie; the accumulated
    // orders; the scattering density of the current order; delta and multiple irradiance; sphere directions.
    GLTexture m_singleRayleigh, m_singleMie, m_multiple, m_delta, m_deltaIrradiance, m_multipleIrradiance;
    GLTexture m_directions;
    int m_peakVolumes = 0;
    std::vector<SOp> m_ops;
    size_t m_next = 0;
    int m_position[3] = {0, 0, 0}; // next work group of the current step
    double m_workDone = 0.0;
    double m_workTotal = 0.0;
};

// Finished sets on disk: one file a set, named by a key over everything that changes the tables (the aerosol value
// and the parameter record made from it, the precision, the texture formats, the single-set flag and the sources of
// the precomputation program). A file is trusted only when its size, header, key, table sizes and checksum agree.
namespace atmosphere_cache
{
QByteArray key(const SAtmospherePrecision& precision, const SScatteringParameters& params, float aerosol,
               bool secondSet);
QString filePath(const QString& directory, const QByteArray& key);
// The number of set files kept in a directory; older ones are removed when a new one is written.
constexpr int kKeptFiles = 16;

enum class ERead
{
    Missing,  // no file
    Rejected, // a file that is not a usable set of this key (logged once)
    Read
};
// Reads the set of the key into new textures (a context current). A rejected file is logged with its reason.
ERead read(const QString& directory, const QByteArray& key, const SAtmospherePrecision& precision,
           const SScatteringParameters& params, float aerosol, bool secondSet, SAtmosphereTableSet& out);
// Reads the set's tables back and writes them under the key: a temporary file renamed over the old one. False
// (logged) when the directory cannot take it.
bool write(const QString& directory, const QByteArray& key, const SAtmosphereTableSet& set);
} // namespace atmosphere_cache
