// Function harness: evaluates one library function (selected by fn) for each input record (two vec4 of arguments)
// and writes one vec4 of results. The test's `vec4 evaluate(int fn, vec4 a, vec4 b)` comes before this text.
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Inputs
{
    vec4 inputs[];
};
layout(std430, binding = 1) writeonly buffer Outputs
{
    vec4 outputs[];
};
layout(location = 0) uniform int fn;
layout(location = 1) uniform int count;

void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= count)
        return;
    outputs[i] = evaluate(fn, inputs[2 * i], inputs[2 * i + 1]);
}
