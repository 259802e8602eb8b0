flat in uint region;
layout(location = 0) out uint regionOut;

void main()
{
    regionOut = region;
}
