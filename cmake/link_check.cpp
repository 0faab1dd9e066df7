// link_check.cpp - the empty program each layer's library is linked into whole, against the layers
// below it only, so a call from a lower layer into a higher one fails the build.
int main()
{
    return 0;
}
