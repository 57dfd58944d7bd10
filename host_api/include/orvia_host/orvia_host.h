// Everything the host player core offers plug-ins.
#pragma once

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/ICodecPlugin.h>
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/IZTFrame.h>
#include <orvia_host/OrviaJSONItem.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_host/globalSettings.h>
#include <orvia_host/zt_log.h>
#include <orvia_host/zt_utils.h>
#include <orvia_host/ztThread.h>
