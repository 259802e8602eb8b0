// Layer list of one half-size texel of the aerial scattering pass and its front-to-back compositing. The program
// that includes this text defines the air (and fog) of a gap of the view ray:
//   void airSegment(float from, float to, out vec3 transmittance, out vec3 scattering);
// (km along the ray; `to` may be SCATTERING_INFINITY for the sky). CPU twin: render/clouds/CloudMath.

#define MAX_SCATTERING_LAYERS 16
const float SCATTERING_INFINITY = 1e30;

struct ScatteringLayer
{
    vec2 range; // start, end (equal for a layer without depth), km along the ray
    vec3 transmittance;
    vec3 scattering;
};

ScatteringLayer scatteringLayers[MAX_SCATTERING_LAYERS];
int scatteringLayerCount;

void airSegment(float from, float to, out vec3 transmittance, out vec3 scattering);

void resetScatteringLayers()
{
    scatteringLayerCount = 0;
}

// Appends a layer; false when the list is full or the layer is not a finite range.
bool addScatteringLayer(vec2 range, vec3 transmittance, vec3 scattering)
{
    if (scatteringLayerCount >= MAX_SCATTERING_LAYERS)
        return false;
    if (any(isnan(range)) || any(isinf(range)) || range.y < range.x)
        return false;
    scatteringLayers[scatteringLayerCount] = ScatteringLayer(range, transmittance, scattering);
    ++scatteringLayerCount;
    return true;
}

// Insertion sort by start distance; layers with equal starts keep their order.
void sortScatteringLayers()
{
    for (int i = 1; i < scatteringLayerCount; ++i) {
        ScatteringLayer l = scatteringLayers[i];
        int j = i - 1;
        while (j >= 0 && scatteringLayers[j].range.x > l.range.x) {
            scatteringLayers[j + 1] = scatteringLayers[j];
            --j;
        }
        scatteringLayers[j + 1] = l;
    }
}

void addPart(vec3 partT, vec3 partS, inout vec3 T, inout vec3 S)
{
    S += T * partS;
    T *= partT;
}

// Composites the sorted layers front to back with the air of the gaps, and the air behind the last layer up to
// endDistance. Stops once every channel of the transmittance is under 0.001 (the transmittance is then 0); the
// transmittance returned is smoothstep(0.001, 1, T).
void compositeScatteringLayers(float endDistance, out vec3 transmittance, out vec3 scattering)
{
    vec3 T = vec3(1.0);
    vec3 S = vec3(0.0);
    float previous = 0.0;
    bool opaque = false;
    for (int i = 0; i < scatteringLayerCount; ++i) {
        ScatteringLayer l = scatteringLayers[i];
        vec3 partT, partS;
        if (l.range.x > previous) {
            airSegment(previous, l.range.x, partT, partS);
            addPart(partT, partS, T, S);
        }
        vec3 layerT = l.transmittance;
        vec3 layerS = l.scattering;
        if (l.range.y > l.range.x) {
            airSegment(l.range.x, l.range.y, partT, partS);
            layerS += layerT * partS;
            layerT *= partT;
        }
        addPart(layerT, layerS, T, S);
        previous = max(previous, l.range.y);
        if (all(lessThan(T, vec3(0.001)))) {
            T = vec3(0.0);
            opaque = true;
            break;
        }
    }
    if (!opaque && endDistance > previous) {
        vec3 partT, partS;
        airSegment(previous, endDistance, partT, partS);
        addPart(partT, partS, T, S);
    }
    transmittance = smoothstep(vec3(0.001), vec3(1.0), T);
    scattering = S;
}
