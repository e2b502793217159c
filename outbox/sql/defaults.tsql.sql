-- The nine default constraints of the outbox tables, each tested by its name first.
-- Every line break below is sent as a single CR.

-- @ DF_Outbox_Low_Auto_Send_Number_Try
IF (OBJECT_ID(N'DF_Outbox_Low_Auto_Send_Number_Try') IS NULL)
ALTER TABLE [dbo].[Outbox_Low_Auto] ADD  CONSTRAINT [DF_Outbox_Low_Auto_Send_Number_Try]  DEFAULT ((0)) FOR [Send_Number_Try]

-- @ DF_Outbox_Low_Auto_Auto_Send
IF (OBJECT_ID(N'DF_Outbox_Low_Auto_Auto_Send') IS NULL)
ALTER TABLE [dbo].[Outbox_Low_Auto] ADD  CONSTRAINT [DF_Outbox_Low_Auto_Auto_Send]  DEFAULT ((1)) FOR [Auto_Send]

-- @ DF_Outbox_Low_Auto_ServiceLine
IF (OBJECT_ID(N'DF_Outbox_Low_Auto_ServiceLine') IS NULL)
ALTER TABLE [dbo].[Outbox_Low_Auto] ADD  CONSTRAINT [DF_Outbox_Low_Auto_ServiceLine]  DEFAULT ((1)) FOR [serviceLine]

-- @ DF_Outbox_Normal_Auto_Send_Number_Try
IF (OBJECT_ID(N'DF_Outbox_Normal_Auto_Send_Number_Try') IS NULL)
ALTER TABLE [dbo].[Outbox_Normal_Auto] ADD  CONSTRAINT [DF_Outbox_Normal_Auto_Send_Number_Try]  DEFAULT ((0)) FOR [Send_Number_Try]

-- @ DF_Outbox_Normal_Auto_Auto_Send
IF (OBJECT_ID(N'DF_Outbox_Normal_Auto_Auto_Send') IS NULL)
ALTER TABLE [dbo].[Outbox_Normal_Auto] ADD  CONSTRAINT [DF_Outbox_Normal_Auto_Auto_Send]  DEFAULT ((1)) FOR [Auto_Send]

-- @ DF_Outbox_Normal_Auto_ServiceLine
IF (OBJECT_ID(N'DF_Outbox_Normal_Auto_ServiceLine') IS NULL)
ALTER TABLE [dbo].[Outbox_Normal_Auto] ADD  CONSTRAINT [DF_Outbox_Normal_Auto_ServiceLine]  DEFAULT ((1)) FOR [serviceLine]

-- @ DF_Outbox_High_Auto_Send_Number_Try
IF (OBJECT_ID(N'DF_Outbox_High_Auto_Send_Number_Try') IS NULL)
ALTER TABLE [dbo].[Outbox_High_Auto] ADD  CONSTRAINT [DF_Outbox_High_Auto_Send_Number_Try]  DEFAULT ((0)) FOR [Send_Number_Try]

-- @ DF_Outbox_High_Auto_Auto_Send
IF (OBJECT_ID(N'DF_Outbox_High_Auto_Auto_Send') IS NULL)
ALTER TABLE [dbo].[Outbox_High_Auto] ADD  CONSTRAINT [DF_Outbox_High_Auto_Auto_Send]  DEFAULT ((1)) FOR [Auto_Send]

-- @ DF_Outbox_High_Auto_ServiceLine
IF (OBJECT_ID(N'DF_Outbox_High_Auto_ServiceLine') IS NULL)
ALTER TABLE [dbo].[Outbox_High_Auto] ADD  CONSTRAINT [DF_Outbox_High_Auto_ServiceLine]  DEFAULT ((1)) FOR [serviceLine]
