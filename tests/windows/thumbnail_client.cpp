// A client of the TVK thumbnail handler, as Explorer is one: it finds the
// handler's class under HKEY_CLASSES_ROOT\.tvk\ShellEx\{IThumbnailProvider},
// creates it in process, hands it the file through IInitializeWithStream and
// asks IThumbnailProvider for a picture within SIZE by SIZE pixels, which it
// writes as a binary PPM file.
//
//   thumbnail_client FILE.tvk SIZE OUT.ppm
//
// Prints the picture's size and alpha type; the exit status is 0 for a
// picture, 1 when the handler gave none (its HRESULT printed), 2 for a
// missing registration or a wrong call.

#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <shlwapi.h>
#include <thumbcache.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const IID kInitializeWithStream = {0xb824b49d, 0x22ac, 0x4161, {0xac, 0x8a, 0x99, 0x16, 0xe8, 0xfa, 0x3f, 0x7f}};
const IID kThumbnailProvider = {0xe357fccd, 0xa995, 0x4576, {0xb0, 0x1f, 0x23, 0x46, 0x30, 0x15, 0x4e, 0x96}};

int Run(const wchar_t* file, UINT size, const wchar_t* out) {
    wchar_t value[64] = {};
    DWORD bytes = sizeof value;
    LONG status = RegGetValueW(HKEY_CLASSES_ROOT, L".tvk\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}",
                               nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes);
    if (status != ERROR_SUCCESS) {
        std::printf("no thumbnail handler registered for .tvk (%ld)\n", status);
        return 2;
    }
    CLSID handler;
    if (FAILED(CLSIDFromString(value, &handler))) {
        std::printf("the registered handler is no class identifier\n");
        return 2;
    }
    IInitializeWithStream* init = nullptr;
    HRESULT hr = CoCreateInstance(handler, nullptr, CLSCTX_INPROC_SERVER, kInitializeWithStream,
                                  reinterpret_cast<void**>(&init));
    if (FAILED(hr)) {
        std::printf("CoCreateInstance failed (0x%08lx)\n", static_cast<unsigned long>(hr));
        return 2;
    }
    IStream* stream = nullptr;
    hr = SHCreateStreamOnFileEx(file, STGM_READ | STGM_SHARE_DENY_WRITE, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr,
                                &stream);
    if (FAILED(hr)) {
        std::printf("the file does not open (0x%08lx)\n", static_cast<unsigned long>(hr));
        init->Release();
        return 2;
    }
    hr = init->Initialize(stream, STGM_READ);
    stream->Release();
    if (FAILED(hr)) {
        std::printf("Initialize failed (0x%08lx)\n", static_cast<unsigned long>(hr));
        init->Release();
        return 1;
    }
    IThumbnailProvider* provider = nullptr;
    hr = init->QueryInterface(kThumbnailProvider, reinterpret_cast<void**>(&provider));
    init->Release();
    if (FAILED(hr)) {
        std::printf("no IThumbnailProvider (0x%08lx)\n", static_cast<unsigned long>(hr));
        return 2;
    }
    HBITMAP bitmap = nullptr;
    WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
    hr = provider->GetThumbnail(size, &bitmap, &alpha);
    provider->Release();
    if (FAILED(hr) || !bitmap) {
        std::printf("no thumbnail (0x%08lx)\n", static_cast<unsigned long>(hr));
        return 1;
    }
    // The pixels as a consumer reads them: 32-bit rows top to bottom,
    // whichever way the handler stored them.
    BITMAP shape = {};
    if (GetObjectW(bitmap, sizeof shape, &shape) != sizeof shape || shape.bmBitsPixel != 32) {
        std::printf("the thumbnail is no 32-bit picture\n");
        DeleteObject(bitmap);
        return 1;
    }
    const LONG width = shape.bmWidth;
    const LONG height = shape.bmHeight;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<unsigned char> bgra(size_t(width) * height * 4);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, bitmap, 0, UINT(height), bgra.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(bitmap);
    if (rows != height) {
        std::printf("the thumbnail's pixels cannot be read\n");
        return 1;
    }
    std::printf("thumbnail %ldx%ld alpha %d\n", width, height, int(alpha));
    std::vector<unsigned char> rgb;
    for (size_t i = 0; i < bgra.size(); i += 4) {
        rgb.push_back(bgra[i + 2]);
        rgb.push_back(bgra[i + 1]);
        rgb.push_back(bgra[i]);
    }
    FILE* f = _wfopen(out, L"wb");
    if (!f) return 2;
    std::fprintf(f, "P6\n%ld %ld\n255\n", width, height);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: thumbnail_client FILE.tvk SIZE OUT.ppm\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    const int status = Run(argv[1], UINT(std::wcstoul(argv[2], nullptr, 10)), argv[3]);
    CoUninitialize();
    return status;
}
