// Functions under the OpenCL names that call through the bound table. They
// check nothing: callers reach them only after getClDeviceRuntime() returned a
// runtime, which means every core entry point is bound. They stay inside the
// library (hidden), so an OpenCL library loaded in the same process never
// binds its own calls to them.
#include "srqiv/cl_runtime.h"

using srqiv::cl::getClEntryTable;

// Defines one function whose body calls the table slot of the same name. The parameter list and
// the argument list each come in their own parentheses, so their commas do not split the macro's
// arguments. For example, FWD(cl_int, clFlush, (cl_command_queue q), (q)) becomes a clFlush that
// returns getClEntryTable()->clFlush(q). The name after the arrow is the struct member, not the
// function being defined, so the call does not recurse. The table is fetched again on each call,
// and no pointer is kept here.
#define FWD(ret, name, params, args) \
    ret name params { return getClEntryTable()->name args; }

extern "C" {
// The signatures have to agree with the declarations in CL/cl.h: these are C names, which cannot
// be overloaded, so a differing parameter type is a compile error. The order in the argument list
// is not protected that way. In clEnqueueCopyImage, swapping s and d, or so and dor, would still
// compile and copy the wrong way round. Return values and error out-parameters pass through
// unchanged, so callers see the driver's own codes. A new forwarder also needs its name in one of
// the entry-point lists of cl_runtime.h, because those lists create the slot it calls.
FWD(cl_int, clGetPlatformIDs, (cl_uint n, cl_platform_id* p, cl_uint* np), (n, p, np))
FWD(cl_int, clGetPlatformInfo, (cl_platform_id p, cl_platform_info i, size_t s, void* v, size_t* r),
    (p, i, s, v, r))
FWD(cl_int, clBuildProgram,
    (cl_program p, cl_uint n, const cl_device_id* d, const char* o,
     void(CL_CALLBACK* f)(cl_program, void*), void* u),
    (p, n, d, o, f, u))
FWD(cl_int, clEnqueueNDRangeKernel,
    (cl_command_queue q, cl_kernel k, cl_uint w, const size_t* o, const size_t* g, const size_t* l,
     cl_uint n, const cl_event* e, cl_event* ev),
    (q, k, w, o, g, l, n, e, ev))
FWD(cl_int, clSetKernelArg, (cl_kernel k, cl_uint i, size_t s, const void* v), (k, i, s, v))
FWD(cl_int, clReleaseKernel, (cl_kernel k), (k))
FWD(cl_program, clCreateProgramWithSource,
    (cl_context c, cl_uint n, const char** s, const size_t* l, cl_int* e), (c, n, s, l, e))
FWD(cl_mem, clCreateBuffer, (cl_context c, cl_mem_flags f, size_t s, void* h, cl_int* e),
    (c, f, s, h, e))
FWD(cl_mem, clCreateImage2D,
    (cl_context c, cl_mem_flags f, const cl_image_format* fm, size_t w, size_t h, size_t p, void* hp,
     cl_int* e),
    (c, f, fm, w, h, p, hp, e))
FWD(cl_int, clRetainKernel, (cl_kernel k), (k))
FWD(cl_kernel, clCreateKernel, (cl_program p, const char* n, cl_int* e), (p, n, e))
FWD(cl_int, clGetProgramInfo, (cl_program p, cl_program_info i, size_t s, void* v, size_t* r),
    (p, i, s, v, r))
FWD(cl_int, clFlush, (cl_command_queue q), (q))
FWD(cl_int, clFinish, (cl_command_queue q), (q))
FWD(cl_int, clReleaseProgram, (cl_program p), (p))
FWD(cl_int, clRetainContext, (cl_context c), (c))
FWD(cl_int, clGetContextInfo, (cl_context c, cl_context_info i, size_t s, void* v, size_t* r),
    (c, i, s, v, r))
FWD(cl_program, clCreateProgramWithBinary,
    (cl_context c, cl_uint n, const cl_device_id* d, const size_t* l, const unsigned char** b,
     cl_int* st, cl_int* e),
    (c, n, d, l, b, st, e))
FWD(cl_command_queue, clCreateCommandQueue,
    (cl_context c, cl_device_id d, cl_command_queue_properties p, cl_int* e), (c, d, p, e))
FWD(cl_int, clReleaseCommandQueue, (cl_command_queue q), (q))
FWD(void*, clEnqueueMapBuffer,
    (cl_command_queue q, cl_mem b, cl_bool bl, cl_map_flags f, size_t o, size_t s, cl_uint n,
     const cl_event* w, cl_event* ev, cl_int* e),
    (q, b, bl, f, o, s, n, w, ev, e))
FWD(void*, clEnqueueMapImage,
    (cl_command_queue q, cl_mem i, cl_bool bl, cl_map_flags f, const size_t* o, const size_t* r,
     size_t* rp, size_t* sp, cl_uint n, const cl_event* w, cl_event* ev, cl_int* e),
    (q, i, bl, f, o, r, rp, sp, n, w, ev, e))
FWD(cl_int, clEnqueueCopyImage,
    (cl_command_queue q, cl_mem s, cl_mem d, const size_t* so, const size_t* dor, const size_t* r,
     cl_uint n, const cl_event* w, cl_event* ev),
    (q, s, d, so, dor, r, n, w, ev))
FWD(cl_int, clRetainProgram, (cl_program p), (p))
FWD(cl_int, clGetProgramBuildInfo,
    (cl_program p, cl_device_id d, cl_program_build_info i, size_t s, void* v, size_t* r),
    (p, d, i, s, v, r))
FWD(cl_int, clEnqueueReadBuffer,
    (cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, void* p, cl_uint n,
     const cl_event* w, cl_event* ev),
    (q, b, bl, o, s, p, n, w, ev))
FWD(cl_int, clEnqueueWriteBuffer,
    (cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, const void* p, cl_uint n,
     const cl_event* w, cl_event* ev),
    (q, b, bl, o, s, p, n, w, ev))
FWD(cl_int, clWaitForEvents, (cl_uint n, const cl_event* e), (n, e))
FWD(cl_int, clReleaseEvent, (cl_event e), (e))
FWD(cl_context, clCreateContext,
    (const cl_context_properties* p, cl_uint n, const cl_device_id* d,
     void(CL_CALLBACK* f)(const char*, const void*, size_t, void*), void* u, cl_int* e),
    (p, n, d, f, u, e))
FWD(cl_context, clCreateContextFromType,
    (const cl_context_properties* p, cl_device_type t,
     void(CL_CALLBACK* f)(const char*, const void*, size_t, void*), void* u, cl_int* e),
    (p, t, f, u, e))
FWD(cl_int, clReleaseContext, (cl_context c), (c))
FWD(cl_int, clRetainCommandQueue, (cl_command_queue q), (q))
FWD(cl_int, clEnqueueUnmapMemObject,
    (cl_command_queue q, cl_mem m, void* p, cl_uint n, const cl_event* w, cl_event* ev),
    (q, m, p, n, w, ev))
FWD(cl_int, clRetainMemObject, (cl_mem m), (m))
FWD(cl_int, clReleaseMemObject, (cl_mem m), (m))
FWD(cl_int, clGetDeviceInfo, (cl_device_id d, cl_device_info i, size_t s, void* v, size_t* r),
    (d, i, s, v, r))
FWD(cl_int, clGetDeviceIDs,
    (cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d, cl_uint* nd), (p, t, n, d, nd))
FWD(cl_int, clRetainEvent, (cl_event e), (e))
FWD(cl_int, clGetKernelWorkGroupInfo,
    (cl_kernel k, cl_device_id d, cl_kernel_work_group_info i, size_t s, void* v, size_t* r),
    (k, d, i, s, v, r))
FWD(cl_int, clGetEventInfo, (cl_event e, cl_event_info i, size_t s, void* v, size_t* r),
    (e, i, s, v, r))
FWD(cl_int, clGetEventProfilingInfo, (cl_event e, cl_profiling_info i, size_t s, void* v, size_t* r),
    (e, i, s, v, r))
FWD(cl_int, clGetMemObjectInfo, (cl_mem m, cl_mem_info i, size_t s, void* v, size_t* r),
    (m, i, s, v, r))
FWD(cl_int, clGetImageInfo, (cl_mem m, cl_image_info i, size_t s, void* v, size_t* r),
    (m, i, s, v, r))
FWD(cl_int, clEnqueueReadImage,
    (cl_command_queue q, cl_mem i, cl_bool bl, const size_t* o, const size_t* r, size_t rp, size_t sp,
     void* p, cl_uint n, const cl_event* w, cl_event* ev),
    (q, i, bl, o, r, rp, sp, p, n, w, ev))
FWD(cl_int, clEnqueueWriteImage,
    (cl_command_queue q, cl_mem i, cl_bool bl, const size_t* o, const size_t* r, size_t rp, size_t sp,
     const void* p, cl_uint n, const cl_event* w, cl_event* ev),
    (q, i, bl, o, r, rp, sp, p, n, w, ev))
FWD(void*, clSVMAlloc, (cl_context c, cl_svm_mem_flags f, size_t s, cl_uint a), (c, f, s, a))
void clSVMFree(cl_context c, void* p) { getClEntryTable()->clSVMFree(c, p); }
// The shared-virtual-memory forwarders rest on a weaker promise than the core ones. A runtime from
// getClDeviceRuntime() vouches for the core names only, while a library can open with some of
// these five absent, which the table records in svmSymbolMissing. A slot that was not bound stays
// null, and calling through it is undefined, so code that uses these functions has to look at that
// flag first. Unlike clEnqueueMapImage, which returns the mapped pointer and reports errors
// through e, this call returns the status itself, and the memory is reached through the p that was
// passed in.
FWD(cl_int, clEnqueueSVMMap,
    (cl_command_queue q, cl_bool b, cl_map_flags f, void* p, size_t s, cl_uint n, const cl_event* w,
     cl_event* ev),
    (q, b, f, p, s, n, w, ev))
FWD(cl_int, clEnqueueSVMUnmap,
    (cl_command_queue q, void* p, cl_uint n, const cl_event* w, cl_event* ev), (q, p, n, w, ev))
FWD(cl_int, clSetKernelArgSVMPointer, (cl_kernel k, cl_uint i, const void* p), (k, i, p))
}
