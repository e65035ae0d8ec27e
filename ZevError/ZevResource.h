// ZevResource.h - the identifiers of the application's resources, commands
// and controls. Plain macros, so the resource compiler reads the same file
// as the C++ code.
#pragma once

#define IDC_STATIC_ICON 2
#define IDS_TITLE 103
#define IDD_ABOUT 103
#define IDM_ABOUT 104
#define IDM_EXIT 105
#define IDI_APP 107
#define IDS_CLASS 109
#define IDA_MAIN 109
#define IDS_INTRO 131
#define IDS_SEND 132
#define IDS_CANCEL 133
#define IDS_ERROR_SENDING 134
#define IDS_PRESS_SEND 135
#define IDS_CONNECTING 136
#define IDS_SENDING 137
#define IDS_SEND_SUCCESSFUL 138
#define IDS_CANT_CONNECT 139
#define IDS_DONE 140
#define IDS_DESCRIBE 141
#define IDC_SEND 1000
#define IDC_CANCEL 1001
#define IDC_DESCRIPTION 1002
