// The prototype registry of filters and the registry of codec plug-ins. Both
// are filled by plug-in static initialisers while libraries load and read by
// the host afterwards; a mutex makes concurrent loads safe.
#include <orvia_host/ICodecPlugin.h>
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_host/zt_log.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kTag = "veskCorePlayer";

// One mutex guards all three lists. The pointers are borrowed: nothing here deletes them, so a
// registered object has to stay alive for as long as a lookup can return it. Each list keeps
// registration order, which settles ties in the lookups below.
struct Registries {
    std::mutex mutex;
    std::vector<Orvia::IVideoFilter*> video;
    std::vector<Orvia::IAudioFilter*> audio;
    std::vector<Orvia::ICodecPlugin*> codecs;
};

// Never destroyed: plug-in destructors may still run after ours at exit.
Registries& registries() {
    static Registries* r = new Registries;
    return *r;
}

// Compares addresses, not names: one object registered twice is kept once, while two objects of
// the same name both stay. The caller must hold the registry mutex.
template <typename T>
void addOnce(std::vector<T*>& list, T* item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Two passes let an exact name anywhere in the list beat an earlier filter that merely supports
// it. With A, which supports "x", registered before B, which is named "x", a lookup of "x" returns
// B.
template <typename Filter>
Filter* findFilter(const std::vector<Filter*>& list, const std::string& name) {
    for (Filter* f : list)
        if (f->getName() == name) return f;
    for (Filter* f : list)
        if (f->is_supported(name, 0, 0, 0)) return f;
    return nullptr;
}

}  // namespace

void filterPrototype::addPrototype(Orvia::IVideoFilter* prototype) {
    if (prototype == nullptr) {
        __log_print(ZT_LOG_WARNING, kTag, "addPrototype: null video filter ignored");
        return;
    }
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    addOnce(r.video, prototype);
}

void filterPrototype::addPrototype(Orvia::IAudioFilter* prototype) {
    if (prototype == nullptr) {
        __log_print(ZT_LOG_WARNING, kTag, "addPrototype: null audio filter ignored");
        return;
    }
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    addOnce(r.audio, prototype);
}

// Returns a copy made under the lock, so the caller can walk it while another library load
// appends. Later registrations do not show up in that copy.
std::vector<Orvia::IVideoFilter*> filterPrototype::videoPrototypes() {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.video;
}

std::vector<Orvia::IAudioFilter*> filterPrototype::audioPrototypes() {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.audio;
}

// Searches a copy, so getName and is_supported run with the mutex released; a filter that
// registers another prototype from inside them does not deadlock.
Orvia::IVideoFilter* filterPrototype::findVideoFilter(const std::string& name) {
    return findFilter(videoPrototypes(), name);
}

Orvia::IAudioFilter* filterPrototype::findAudioFilter(const std::string& name) {
    return findFilter(audioPrototypes(), name);
}

void Orvia::ICodecPlugin::setCodecName(const std::string& name) { codec_name = name; }

void codecPluginManager::addCodecPlugin(Orvia::ICodecPlugin* plugin) {
    if (plugin == nullptr) {
        __log_print(ZT_LOG_WARNING, kTag, "addCodecPlugin: null plug-in ignored");
        return;
    }
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    addOnce(r.codecs, plugin);
}

std::vector<Orvia::ICodecPlugin*> codecPluginManager::codecPlugins() {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.codecs;
}

// The first registered match wins, and null means none matched.
Orvia::ICodecPlugin* codecPluginManager::findCodecPlugin(const std::string& name) {
    for (Orvia::ICodecPlugin* p : codecPlugins())
        if (p->getCodecName() == name) return p;
    return nullptr;
}

Orvia::ICodecPlugin* codecPluginManager::findCodecPlugin(AVCodecID id) {
    for (Orvia::ICodecPlugin* p : codecPlugins())
        if (p->getCodecId() == id) return p;
    return nullptr;
}
