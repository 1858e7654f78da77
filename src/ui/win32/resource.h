/* Resource and control ids of the Windows program. Read by the resource
   compiler and by the C++ code, so plain preprocessor definitions. */
#ifndef KORVEL_UI_WIN32_RESOURCE_H
#define KORVEL_UI_WIN32_RESOURCE_H

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_KORVELUPDATE_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_PORT_COMBO 1000
#define IDC_STATUS_LINE 1001
#define IDC_TEXT_AREA 1003
#define IDC_PROGRESS 1004
#define IDC_UPDATE 1007
#define IDC_ABOUT_PRODUCT 1010
#define IDC_ABOUT_LEGAL 1011

/* System menu command of the About entry (low four bits clear). */
#define IDM_ABOUTBOX 0x0010

#endif
