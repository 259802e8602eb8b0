// Prototypes of effectsFunc.glsl.
uint effectHash(uint x);
float hashToUnit(uint h);
float effectRandom(float x);
float effectRandom(vec2 v);
int hoseSegmentCount(float lengthMeters);
vec3 imposterSize(float distanceMeters, float pixelsPerMeter);
vec3 powerLineLevels(float widthPixels, float lengthPixels, bool lowProgram);
float powerLineCoverage(float widthPixels);
