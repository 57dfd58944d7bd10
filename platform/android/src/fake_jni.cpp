/*
 * Implements enough of the JNI function tables for native code to look up classes, call int
 * methods and hold references without a Java runtime. FakeJvm fills both tables with aborting
 * traps, then overwrites the slots it supports. Functions that need the VM's data get from the
 * JNIEnv or JavaVM pointer back to one State, whose mutex guards the classes, references, attached
 * threads and exception flag. Handles are plain addresses inside that State cast to JNI types, so
 * they must not be used after the FakeJvm is gone.
 */
#include "orvia_platform/fake_jni.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace orvia::platform {

namespace {

// Its address serves as the jmethodID, so it is held by unique_ptr and does not move when the
// method list grows.
struct FakeMethod {
    std::string name, signature;
    std::function<jint(int64_t)> fn;
};

struct FakeClass {
    std::string name;
    std::vector<std::unique_ptr<FakeMethod>> methods;
};

// Its address serves as the jobject, and value is what a called method's function receives.
struct FakeObject {
    FakeClass* cls;
    int64_t value;
};

// Every JNI slot the fake leaves out aborts with its index, so a test that
// reaches one fails loudly instead of jumping to null. A trap stands in for
// every slot's signature and is called through it, so clang's check of the
// callee's type at indirect calls is off for the traps alone.
template <size_t N>
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void trap() {
    std::fprintf(stderr, "fake JNI: function slot %zu is not provided\n", N);
    std::abort();
}

// Instantiates one trap per slot, so the trap in slot 4 prints 4.
template <class Table, size_t... I>
void fill_traps(Table* table, std::index_sequence<I...>) {
    void** slots = reinterpret_cast<void**>(table);
    ((slots[I] = reinterpret_cast<void*>(&trap<I>)), ...);
}

// Treats the table as an array of pointers, so its size divided by a pointer's is the slot count,
// reserved slots included.
template <class Table>
void fill_traps(Table* table) {
    fill_traps(table, std::make_index_sequence<sizeof(Table) / sizeof(void*)>{});
}

}  // namespace

struct FakeJvm::State {
    // env must stay the first member: State::of casts the JNIEnv pointer back to Env to reach
    // state. Vm relies on the same layout.
    struct Env {
        JNIEnv_ env;
        State* state;
    };
    struct Vm {
        JavaVM_ vm;
        State* state;
    };

    JNINativeInterface_ env_table{};
    JNIInvokeInterface_ vm_table{};
    Env env{};
    Vm vm{};

    mutable std::mutex mutex;
    std::map<std::string, std::unique_ptr<FakeClass>> classes;
    std::vector<std::unique_ptr<FakeObject>> objects;
    // A multiset, because one object may have several global references and each needs its own
    // delete.
    std::multiset<const void*> global_refs;
    std::set<std::thread::id> attached;
    bool exception = false;
    int pending_exception_object = 0;  // address handed out as the throwable

    static State* of(JNIEnv* e) { return reinterpret_cast<Env*>(e)->state; }
    static State* of(JavaVM* v) { return reinterpret_cast<Vm*>(v)->state; }

    void raise() { exception = true; }
};

namespace {

using State = FakeJvm::State;

FakeClass* as_class(jclass c) { return reinterpret_cast<FakeClass*>(c); }
FakeObject* as_object(jobject o) { return reinterpret_cast<FakeObject*>(o); }

jint JNICALL GetVersion(JNIEnv*) { return JNI_VERSION_1_6; }

// An unknown name gives null and also leaves an exception pending until ExceptionClear.
jclass JNICALL FindClass(JNIEnv* e, const char* name) {
    State* s = State::of(e);
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->classes.find(name ? name : "");
    if (it == s->classes.end()) {
        s->raise();  // NoClassDefFoundError
        return nullptr;
    }
    return reinterpret_cast<jclass>(it->second.get());
}

// The throwable is the address of an int. It serves for a null test but is not a FakeObject, so it
// must not reach IsInstanceOf or CallIntMethod.
jthrowable JNICALL ExceptionOccurred(JNIEnv* e) {
    State* s = State::of(e);
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->exception ? reinterpret_cast<jthrowable>(&s->pending_exception_object) : nullptr;
}

void JNICALL ExceptionClear(JNIEnv* e) {
    State* s = State::of(e);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->exception = false;
}

jboolean JNICALL ExceptionCheck(JNIEnv* e) {
    State* s = State::of(e);
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->exception ? JNI_TRUE : JNI_FALSE;
}

// The global reference is the same address as the object; only the entry in global_refs records
// that it exists.
jobject JNICALL NewGlobalRef(JNIEnv* e, jobject o) {
    if (!o) return nullptr;
    State* s = State::of(e);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->global_refs.insert(o);
    return o;
}

void JNICALL DeleteGlobalRef(JNIEnv* e, jobject o) {
    if (!o) return;
    State* s = State::of(e);
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->global_refs.find(o);
    if (it == s->global_refs.end()) {
        std::fprintf(stderr, "fake JNI: DeleteGlobalRef of a reference that is not global\n");
        std::abort();
    }
    // Erasing by iterator drops one reference; erasing by value would drop all those held on the
    // object.
    s->global_refs.erase(it);
}

// Nothing to free: objects belong to the State and last until it is destroyed.
void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}

jboolean JNICALL IsInstanceOf(JNIEnv*, jobject o, jclass c) {
    if (!o) return JNI_TRUE;  // null is an instance of every class in JNI
    // Fake classes have no parents, so only the exact class matches.
    return as_object(o)->cls == as_class(c) ? JNI_TRUE : JNI_FALSE;
}

// Name and signature must both match, and the first match wins, so defining the same method twice
// leaves the earlier one in effect.
jmethodID JNICALL GetMethodID(JNIEnv* e, jclass c, const char* name, const char* sig) {
    State* s = State::of(e);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (c) {
        for (auto& m : as_class(c)->methods)
            if (m->name == name && m->signature == sig) return reinterpret_cast<jmethodID>(m.get());
    }
    s->raise();  // NoSuchMethodError
    return nullptr;
}

// Runs the function without holding the mutex, which is not recursive, so the function may itself
// call into the VM.
jint call_int(jobject o, jmethodID m) {
    if (!o || !m) {
        std::fprintf(stderr, "fake JNI: CallIntMethod on a null object or method\n");
        std::abort();
    }
    return reinterpret_cast<FakeMethod*>(m)->fn(as_object(o)->value);
}

// The Java arguments are dropped in all three forms; the function sees just the object's value.
jint JNICALL CallIntMethod(JNIEnv*, jobject o, jmethodID m, ...) { return call_int(o, m); }
jint JNICALL CallIntMethodV(JNIEnv*, jobject o, jmethodID m, va_list) { return call_int(o, m); }
jint JNICALL CallIntMethodA(JNIEnv*, jobject o, jmethodID m, const jvalue*) {
    return call_int(o, m);
}

jint JNICALL GetEnv(JavaVM* v, void** penv, jint version) {
    State* s = State::of(v);
    std::lock_guard<std::mutex> lock(s->mutex);
    // The version is checked before the thread, so a bad version gives JNI_EVERSION even on a
    // detached thread.
    if (version < JNI_VERSION_1_1 || version > JNI_VERSION_10) {
        *penv = nullptr;
        return JNI_EVERSION;
    }
    if (!s->attached.count(std::this_thread::get_id())) {
        *penv = nullptr;
        return JNI_EDETACHED;
    }
    *penv = &s->env.env;
    return JNI_OK;
}

jint JNICALL AttachCurrentThread(JavaVM* v, void** penv, void*) {
    State* s = State::of(v);
    std::lock_guard<std::mutex> lock(s->mutex);
    // A set, so attaching a thread twice counts once and a single detach undoes it.
    s->attached.insert(std::this_thread::get_id());
    *penv = &s->env.env;
    return JNI_OK;
}

jint JNICALL DetachCurrentThread(JavaVM* v) {
    State* s = State::of(v);
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->attached.erase(std::this_thread::get_id()) ? JNI_OK : JNI_ERR;
}

jint JNICALL DestroyJavaVM(JavaVM*) { return JNI_ERR; }

}  // namespace

FakeJvm::FakeJvm() : state_(std::make_unique<State>()) {
    State& s = *state_;
    // The traps go in first; filling the table later would overwrite the functions set below.
    fill_traps(&s.env_table);
    s.env_table.GetVersion = GetVersion;
    s.env_table.FindClass = FindClass;
    s.env_table.ExceptionOccurred = ExceptionOccurred;
    s.env_table.ExceptionClear = ExceptionClear;
    s.env_table.ExceptionCheck = ExceptionCheck;
    s.env_table.NewGlobalRef = NewGlobalRef;
    s.env_table.DeleteGlobalRef = DeleteGlobalRef;
    s.env_table.DeleteLocalRef = DeleteLocalRef;
    s.env_table.IsInstanceOf = IsInstanceOf;
    s.env_table.GetMethodID = GetMethodID;
    s.env_table.CallIntMethod = CallIntMethod;
    s.env_table.CallIntMethodV = CallIntMethodV;
    s.env_table.CallIntMethodA = CallIntMethodA;

    fill_traps(&s.vm_table);
    s.vm_table.GetEnv = GetEnv;
    s.vm_table.AttachCurrentThread = AttachCurrentThread;
    s.vm_table.DetachCurrentThread = DetachCurrentThread;
    s.vm_table.DestroyJavaVM = DestroyJavaVM;

    // These pointers lead back into the State itself, which stays at one heap address behind
    // state_.
    s.env.env.functions = &s.env_table;
    s.env.state = &s;
    s.vm.vm.functions = &s.vm_table;
    s.vm.state = &s;
    // The creating thread is a Java thread, as the thread of a JNI call is.
    s.attached.insert(std::this_thread::get_id());
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
FakeJvm::~FakeJvm() = default;

JavaVM* FakeJvm::vm() { return &state_->vm.vm; }
JNIEnv* FakeJvm::env() { return &state_->env.env; }

// Defining a class again keeps the existing one with its methods, so earlier jclass handles stay
// valid.
void FakeJvm::define_class(const std::string& name) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& slot = state_->classes[name];
    if (!slot) slot = std::make_unique<FakeClass>(FakeClass{name, {}});
}

void FakeJvm::define_int_method(const std::string& cls, const std::string& name,
                                const std::string& signature, std::function<jint(int64_t)> fn) {
    // Comes before the lock because define_class takes the same mutex.
    define_class(cls);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->classes[cls]->methods.push_back(
        std::make_unique<FakeMethod>(FakeMethod{name, signature, std::move(fn)}));
}

jobject FakeJvm::new_object(const std::string& cls, int64_t native_value) {
    define_class(cls);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->objects.push_back(
        std::make_unique<FakeObject>(FakeObject{state_->classes[cls].get(), native_value}));
    return reinterpret_cast<jobject>(state_->objects.back().get());
}

bool FakeJvm::exception_pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->exception;
}

int FakeJvm::global_refs() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->global_refs.size());
}

// The constructor attaches the creating thread, so a new VM reports 1, not 0.
int FakeJvm::attached_threads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->attached.size());
}

}  // namespace orvia::platform
