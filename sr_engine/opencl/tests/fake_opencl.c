/* A library under the OpenCL library's name that opens but lacks
   clCreateImage2D and the shared-virtual-memory entry points: the loader must
   stop its search at it and refuse to make a runtime. Never called. */
#define ENTRY(name) void name(void) {}
ENTRY(clGetPlatformIDs) ENTRY(clGetPlatformInfo) ENTRY(clBuildProgram)
ENTRY(clEnqueueNDRangeKernel) ENTRY(clSetKernelArg) ENTRY(clReleaseKernel)
ENTRY(clCreateProgramWithSource) ENTRY(clCreateBuffer) ENTRY(clRetainKernel)
ENTRY(clCreateKernel) ENTRY(clGetProgramInfo) ENTRY(clFlush) ENTRY(clFinish)
ENTRY(clReleaseProgram) ENTRY(clRetainContext) ENTRY(clGetContextInfo)
ENTRY(clCreateProgramWithBinary) ENTRY(clCreateCommandQueue) ENTRY(clReleaseCommandQueue)
ENTRY(clEnqueueMapBuffer) ENTRY(clEnqueueMapImage) ENTRY(clEnqueueCopyImage)
ENTRY(clRetainProgram) ENTRY(clGetProgramBuildInfo) ENTRY(clEnqueueReadBuffer)
ENTRY(clEnqueueWriteBuffer) ENTRY(clWaitForEvents) ENTRY(clReleaseEvent)
ENTRY(clCreateContext) ENTRY(clCreateContextFromType) ENTRY(clReleaseContext)
ENTRY(clRetainCommandQueue) ENTRY(clEnqueueUnmapMemObject) ENTRY(clRetainMemObject)
ENTRY(clReleaseMemObject) ENTRY(clGetDeviceInfo) ENTRY(clGetDeviceIDs) ENTRY(clRetainEvent)
ENTRY(clGetKernelWorkGroupInfo) ENTRY(clGetEventInfo) ENTRY(clGetEventProfilingInfo)
ENTRY(clGetMemObjectInfo) ENTRY(clGetImageInfo) ENTRY(clEnqueueReadImage)
ENTRY(clEnqueueWriteImage)
